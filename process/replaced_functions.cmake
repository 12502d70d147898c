# The C library functions that lamello replaces for the whole process. The
# executable exports each of them, so that the libraries it loads call ours.
set(LAMELLO_REPLACED_FUNCTIONS write pwrite pwrite64 writev fwrite fflush fclose close)
