/*
 * Reads a slice's uncompressed pixels straight from its file with POSIX calls. The size of the
 * file is checked before any pixel is read, then the buffer is filled, and the byte order is
 * settled last, over the whole buffer. Where it returns false, the buffer is untouched.
 */
#include "handlers/raw_pixel_data.h"

#include "common/byte_order.h"
#include "common/refusals.h"
#include "handlers/pixel_data_checks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lamello {
namespace {

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

} // namespace

bool RawPixelReader::readRawPixelData(const itk::ImageIOBase& io, void* buffer) const {
  const std::uintmax_t bytes = io.GetImageSizeInBytes();
  if (!raw_ ||
      io.GetIORegion().GetNumberOfPixels() * io.GetNumberOfComponents() * io.GetComponentSize() !=
          bytes) {
    return false;
  }
  const Descriptor in{::open(raw_->file.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat status {};
  if (in.fd < 0 || ::fstat(in.fd, &status) != 0) {
    refuseSlice(raw_->file,
                std::string("cannot be opened to read its pixel data: ") + std::strerror(errno));
  }
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  // An offset past the end counts as 0 bytes held; the unsigned subtraction alone would wrap to a
  // huge size and pass the check.
  requirePixelData(raw_->file, size > raw_->offset ? size - raw_->offset : 0, bytes);
  auto* const pixels = static_cast<char*>(buffer);
  for (std::uintmax_t done = 0; done < bytes;) {
    // pread may give fewer bytes than asked for, so each pass resumes at `done`, in the file and
    // in the buffer alike.
    const ssize_t got =
        ::pread(in.fd, pixels + done, bytes - done, static_cast<off_t>(raw_->offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      refuseSlice(raw_->file, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (got == 0) {
      // Cut since its size was checked: refused as a short file.
      requirePixelData(raw_->file, done, bytes);
    }
    done += static_cast<std::uintmax_t>(got);
  }
  swapBetweenMachineAnd(raw_->bigEndian, io.GetComponentType(), pixels, bytes);
  return true;
}

} // namespace lamello
