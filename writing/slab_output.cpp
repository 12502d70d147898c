#include "writing/slab_output.h"

#include "common/byte_order.h"
#include "common/refusals.h"
#include "common/volume_type.h"
#include "process/worker_pool.h"

#include "itkByteSwapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
  // Not truncated: a staged file is new, and one taken over from an earlier
  // run keeps the planes it synced.
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    refuseOutput(fileName_, "cannot be opened for writing: " + std::string(std::strerror(errno)));
  }
}

SlabFile::SlabFile(std::string fileName, std::uint64_t offset)
    : fileName_(std::move(fileName)), part_(true), position_(offset) {
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CLOEXEC);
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
    } else if (part_) {
      const auto* from = static_cast<const char*>(bytes);
      for (std::uint64_t done = 0; done < size;) {
        const ssize_t wrote =
            ::pwrite(fd_, from + done, size - done, static_cast<off_t>(position_ + done));
        if (wrote < 0 && errno == EINTR) {
          continue;
        }
        if (wrote <= 0) {
          throw std::runtime_error(std::string("could not be written: ") +
                                   std::strerror(wrote < 0 ? errno : ENOSPC));
        }
        done += static_cast<std::uint64_t>(wrote);
      }
    } else {
      writeWhole(fd_, bytes, size);
    }
    position_ += size;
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

void SlabFile::sync() {
  if (gzip_) {
    return;
  }
  if (::fdatasync(fd_) != 0) {
    refuseOutput(fileName_, "could not be synced: " + std::string(std::strerror(errno)));
  }
}

bool isGreyVolume(const itk::ImageIOBase& io) {
  return io.GetNumberOfDimensions() == 3 && io.GetNumberOfComponents() == 1 &&
         nameOfComponent(io.GetComponentType()).has_value() &&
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

void SlabWriter::write(const itk::ImageIOBase& io, const void* slab, const Start& start,
                       bool bigEndian) {
  const itk::ImageIORegion& region = io.GetIORegion();
  const std::uint64_t first = firstPlaneOfSlab(io);
  const std::uint64_t planeBytes =
      std::uint64_t{io.GetDimensions(0)} * io.GetDimensions(1) * io.GetComponentSize();
  if (first == 0) {
    data_.reset();
    data_ = start(slab);
    if (!data_->gzipped()) {
      planesStart_ = PlanesStart{data_->fileName(), data_->position()};
    }
  } else if (!data_ && joinAt_ && first == nextPlane_) {
    data_ = std::make_unique<SlabFile>(joinAt_->dataFile, joinAt_->offset + first * planeBytes);
  } else if (!data_ || first != nextPlane_) {
    refuseOutput(io.GetFileName(), "can be written in planes in order only");
  }
  const std::uint64_t planes = region.GetSize(2);
  const std::uint64_t bytes = planeBytes * planes;
  if (io.GetComponentSize() == 1 || bigEndian == itk::ByteSwapper<int>::SystemIsBigEndian()) {
    data_->write(slab, bytes);
  } else {
    // Turned round a block at a time, through a small copy.
    constexpr std::uint64_t blockBytes = 1 << 20;
    std::vector<char> block;
    const auto* const from = static_cast<const char*>(slab);
    for (std::uint64_t at = 0; at < bytes; at += blockBytes) {
      block.assign(from + at, from + std::min(bytes, at + blockBytes));
      swapBetweenMachineAnd(bigEndian, io.GetComponentType(), block.data(), block.size());
      data_->write(block.data(), block.size());
    }
  }
  nextPlane_ = first + planes;
  // A part is synced slab by slab, by the process that wrote it, as a
  // network file system needs: a later run may go on from its planes.
  if (part_) {
    data_->sync();
  }
  if (nextPlane_ == (endPlane_ != 0 ? endPlane_ : io.GetDimensions(2))) {
    const auto data = std::move(data_);
    data->finish();
  }
}

void SlabWriter::writeOnly(std::uint64_t first, std::uint64_t end,
                           const std::optional<PlanesStart>& start) {
  data_.reset();
  nextPlane_ = first;
  endPlane_ = end;
  joinAt_ = start;
  part_ = true;
}

} // namespace lamello
