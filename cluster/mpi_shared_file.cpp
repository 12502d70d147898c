/*
 * Writes byte ranges into an existing file that all ranks of MPI_COMM_WORLD open together. The
 * constructor opens it write-only, writeAt puts one rank's bytes at an absolute offset, and close
 * syncs and closes it collectively. MPI error codes become std::runtime_error with MPI's own text,
 * without the file name.
 */
#include "cluster/mpi_shared_file.h"

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lamello {
namespace {

// MPI counts in int: large writes go in pieces.
constexpr std::uint64_t pieceBytes = std::uint64_t{1} << 30;

std::string errorText(int code) {
  char text[MPI_MAX_ERROR_STRING] = {};
  int length = 0;
  MPI_Error_string(code, text, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

} // namespace

// Keeps MPI_File out of the header, so that its users need not include mpi.h.
struct MpiSharedFile::Handle {
  MPI_File file = MPI_FILE_NULL;
};

MpiSharedFile::MpiSharedFile(const std::string& fileName) : handle_(new Handle) {
  const int opened = MPI_File_open(MPI_COMM_WORLD, fileName.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL,
                                   &handle_->file);
  if (opened != MPI_SUCCESS) {
    // The destructor does not run for a constructor that throws, so the handle is freed here.
    delete handle_;
    handle_ = nullptr;
    throw std::runtime_error("cannot be opened through MPI-IO: " + errorText(opened));
  }
}

MpiSharedFile::~MpiSharedFile() {
  delete handle_;
}

void MpiSharedFile::writeAt(const void* bytes, std::uint64_t size, std::uint64_t offset) {
  const auto* from = static_cast<const char*>(bytes);
  for (std::uint64_t done = 0; done < size;) {
    // At most 2^30, so the cast to int fits.
    const auto piece = static_cast<int>(std::min(pieceBytes, size - done));
    MPI_Status status;
    // MPI-IO tells of a short write by its count alone; the system call
    // under it leaves its reason.
    errno = 0;
    const int wrote = MPI_File_write_at(handle_->file, static_cast<MPI_Offset>(offset + done),
                                        from + done, piece, MPI_BYTE, &status);
    if (wrote != MPI_SUCCESS) {
      throw std::runtime_error("could not be written through MPI-IO: " + errorText(wrote));
    }
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    // A call that succeeds but moves nothing would repeat for ever, so it ends as an error.
    if (count <= 0) {
      throw std::runtime_error(std::string("could not be written through MPI-IO: ") +
                               (errno != 0 ? std::strerror(errno) : "no progress"));
    }
    done += static_cast<std::uint64_t>(count);
  }
}

void MpiSharedFile::close() {
  const int synced = MPI_File_sync(handle_->file);
  // Runs even where the sync failed, so that this rank still takes part in the collective close.
  const int closed = MPI_File_close(&handle_->file);
  if (synced != MPI_SUCCESS) {
    throw std::runtime_error("could not be synced through MPI-IO: " + errorText(synced));
  }
  if (closed != MPI_SUCCESS) {
    throw std::runtime_error("could not be closed through MPI-IO: " + errorText(closed));
  }
}

} // namespace lamello
