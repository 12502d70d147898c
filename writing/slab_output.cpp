#include "writing/slab_output.h"

#include "common/refusals.h"
#include "process/worker_pool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace lamello {
SlabFile::SlabFile(std::string fileName, bool gzipped) : fileName_(std::move(fileName)) {
  if (gzipped) {
    try {
      gzip_ = std::make_unique<ParallelGzip>(fileName_, workerThreads());
    } catch (const std::runtime_error& error) {
      refuseOutput(fileName_, error.what());
    }
    return;
  }
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    refuseOutput(fileName_, "cannot be opened for writing: " + std::string(std::strerror(errno)));
  }
}

SlabFile::~SlabFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void SlabFile::write(const void* bytes, std::uint64_t size) {
  try {
    if (gzip_) {
      gzip_->write(bytes, size);
    } else {
      writeWhole(fd_, bytes, size);
    }
  } catch (const std::runtime_error& error) {
    refuseOutput(fileName_, error.what());
  }
}

void SlabFile::finish() {
  if (gzip_) {
    try {
      gzip_->finish();
    } catch (const std::runtime_error& error) {
      refuseOutput(fileName_, error.what());
    }
    return;
  }
  const int fd = fd_;
  fd_ = -1;
  // Not through the process's write watch: this caller checks its close.
  if (::syscall(SYS_close, fd) != 0) {
    refuseOutput(fileName_, "could not be closed: " + std::string(std::strerror(errno)));
  }
}

bool isEightBitVolume(const itk::ImageIOBase& io) {
  return io.GetNumberOfDimensions() == 3 && io.GetNumberOfComponents() == 1 &&
         io.GetComponentType() == itk::IOComponentEnum::UCHAR &&
         io.GetPixelType() == itk::IOPixelEnum::SCALAR;
}

std::uint64_t firstPlaneOfSlab(const itk::ImageIOBase& io) {
  const itk::ImageIORegion& region = io.GetIORegion();
  if (region.GetIndex(0) != 0 || region.GetIndex(1) != 0 ||
      region.GetSize(0) != io.GetDimensions(0) || region.GetSize(1) != io.GetDimensions(1)) {
    refuseOutput(io.GetFileName(), "can be written in whole planes only");
  }
  return static_cast<std::uint64_t>(region.GetIndex(2));
}

void SlabWriter::write(const itk::ImageIOBase& io, const void* slab, const Start& start) {
  const itk::ImageIORegion& region = io.GetIORegion();
  const std::uint64_t first = firstPlaneOfSlab(io);
  if (first == 0) {
    data_.reset();
    data_ = start(slab);
  } else if (!data_ || first != nextPlane_) {
    refuseOutput(io.GetFileName(), "can be written in planes in order only");
  }
  const std::uint64_t planes = region.GetSize(2);
  data_->write(slab, std::uint64_t{io.GetDimensions(0)} * io.GetDimensions(1) * planes);
  nextPlane_ = first + planes;
  if (nextPlane_ == io.GetDimensions(2)) {
    const auto data = std::move(data_);
    data->finish();
  }
}

} // namespace lamello
