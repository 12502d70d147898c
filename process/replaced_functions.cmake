# Every library function that lamello defines in place of the library's own.
# For the whole process, in the executable, which exports each of them, so
# that the libraries it loads call ours:
set(LAMELLO_REPLACED_FUNCTIONS write pwrite pwrite64 writev fwrite fflush fclose close)
# For the calls of one lazily loaded handler's libraries, in its plugin,
# which comes before them in the lookup of their calls:
set(LAMELLO_PLUGIN_REPLACED_FUNCTIONS_GDCMImageIO opj_codec_set_threads opj_read_header)
