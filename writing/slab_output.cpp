/*
 * Sends a volume to disk slab by slab, in plane order, through a plain descriptor, a SharedFile or
 * a ParallelGzip. SlabWriter::write() sets up that output at the first plane it is to write, by
 * calling `start` for the header or by joining a file already begun; it then passes on each slab
 * in the file's byte order and finishes at the end plane. A gzipped SlabFile holds its header
 * bytes in memory until its member or part is started. A part needs writeOnly() before its first
 * slab.
 */
#include "writing/slab_output.h"

#include "common/byte_order.h"
#include "common/full_write.h"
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
SlabFile::SlabFile(std::string fileName, bool gzipped)
    : fileName_(std::move(fileName)), gzipped_(gzipped) {
  // A gzipped file has no descriptor of its own: write() gathers the header in head_ until
  // startGzip() makes the compressor.
  if (gzipped) {
    return;
  }
  // Not truncated: a staged file is new, and one taken over from an earlier
  // run keeps the planes it synced.
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    refuseOutput(fileName_, "cannot be opened for writing: " + std::string(std::strerror(errno)));
  }
}

SlabFile::SlabFile(std::string fileName, std::uint64_t offset, SharedFile* shared)
    : fileName_(std::move(fileName)), part_(true), shared_(shared), position_(offset) {
  if (shared_ != nullptr) {
    return;
  }
  // Without O_CREAT, a file that the first process has not made yet is refused.
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    refuseOutput(fileName_, "cannot be opened for writing: " + std::string(std::strerror(errno)));
  }
}

SlabFile::SlabFile(std::string fileName, const std::string& deflatedFile,
                   const ParallelGzip::Part& part)
    : fileName_(std::move(fileName)), gzipped_(true), position_(part.fedFrom) {
  // head_ is empty here, so nothing is fed yet: the caller's first write() must bring the byte at
  // part.fedFrom.
  startGzip(deflatedFile, &part);
}

void SlabFile::startMember() {
  startGzip(fileName_, nullptr);
}

void SlabFile::startPart(const std::string& deflatedFile, ParallelGzip::Part part) {
  // startGzip() feeds head_ first, so the part is fed from byte 0 of the member, whatever the
  // caller set.
  part.fedFrom = 0;
  startGzip(deflatedFile, &part);
}

void SlabFile::startGzip(const std::string& file, const ParallelGzip::Part* part) {
  try {
    gzip_ = part != nullptr ? std::make_unique<ParallelGzip>(file, workerThreads(), *part)
                            : std::make_unique<ParallelGzip>(file, workerThreads());
    gzip_->write(head_.data(), head_.size());
  } catch (const std::runtime_error& error) {
    refuseOutput(fileName_, error.what());
  }
}

ParallelGzip::Deflated SlabFile::deflated() const {
  return gzip_ ? gzip_->deflated() : ParallelGzip::Deflated{};
}

SlabFile::~SlabFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void SlabFile::write(const void* bytes, std::uint64_t size) {
  try {
    // Tested first: a gzipped file without its compressor has fd_ at -1 and would otherwise fall
    // through to writeWhole().
    if (gzipped_ && !gzip_) {
      head_.append(static_cast<const char*>(bytes), size);
    } else if (gzip_) {
      gzip_->write(bytes, size);
    } else if (shared_ != nullptr) {
      shared_->writeAt(bytes, size, position_);
    } else {
      writeWhole(fd_, bytes, size, part_ ? std::optional<std::uint64_t>(position_) : std::nullopt);
    }
    // Moves on after a successful write only. For a gzipped file it counts uncompressed bytes, so
    // after the header it is the offset of plane 0 in the member.
    position_ += size;
  } catch (const std::runtime_error& error) {
    refuseOutput(fileName_, error.what());
  }
}

void SlabFile::writeFileContents(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    refuseOutput(fileName_,
                 "could not be written: " + fileName + " cannot be read: " + std::strerror(errno));
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // close() may change errno, so the message keeps the read's.
      const int error = errno;
      ::close(fd);
      refuseOutput(fileName_, "could not be written: " + fileName +
                                  " cannot be read: " + std::strerror(error));
    }
    if (got == 0) {
      break;
    }
    try {
      write(buffer.data(), static_cast<std::uint64_t>(got));
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  ::close(fd);
}

void SlabFile::finish() {
  if (gzipped_) {
    // A file whose planes never started still becomes a whole member, holding what head_ gathered.
    if (!gzip_) {
      startMember();
    }
    try {
      gzip_->finish();
    } catch (const std::runtime_error& error) {
      refuseOutput(fileName_, error.what());
    }
    return;
  }
  if (shared_ != nullptr) {
    return;
  }
  // Cleared before the close, so that the destructor does not close the same number again when the
  // refusal below throws.
  const int fd = fd_;
  fd_ = -1;
  // Not through the process's write watch: this caller checks its close.
  if (::syscall(SYS_close, fd) != 0) {
    refuseOutput(fileName_, "could not be closed: " + std::string(std::strerror(errno)));
  }
}

void SlabFile::sync() {
  if (gzipped_ || shared_ != nullptr) {
    return;
  }
  if (::fdatasync(fd_) != 0) {
    refuseOutput(fileName_, "could not be synced: " + std::string(std::strerror(errno)));
  }
}

namespace {

// The blocks of `own`'s planes, in the member that `start` begins.
ParallelGzip::Part partOf(const PlanesStart& start, std::uint64_t planeBytes, std::uint64_t planes,
                          const DeflatedPlanes& own) {
  // The owner of plane 0 also owns the header's blocks, hence ownFrom 0. With plane 0 at 100 and
  // planes of 1000 bytes, planes 2 up to 4 of 10 give {0, 2100, 4100, 10100}.
  const std::uint64_t head = start.offset;
  return {0, own.first == 0 ? 0 : head + own.first * planeBytes, head + own.end * planeBytes,
          head + planes * planeBytes};
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> planesToFeed(const PlanesStart& start,
                                                     std::uint64_t planeBytes, std::uint64_t planes,
                                                     const DeflatedPlanes& own) {
  const auto bytes = ParallelGzip::bytesToFeed(partOf(start, planeBytes, planes, own));
  if (bytes.first >= bytes.second) {
    return {0, 0};
  }
  const std::uint64_t head = start.offset;
  // Rounded outwards to whole planes: with plane 0 at 100 and planes of 1000 bytes, bytes 1900 to
  // 5400 need planes 1 up to 6. A dictionary that begins inside the header starts at plane 0.
  const std::uint64_t first = bytes.first < head ? 0 : (bytes.first - head) / planeBytes;
  const std::uint64_t end = std::min(planes, (bytes.second - head + planeBytes - 1) / planeBytes);
  return {first, end};
}

std::uint64_t planeBytesOf(const itk::ImageIOBase& io) {
  return std::uint64_t{io.GetDimensions(0)} * io.GetDimensions(1) * io.GetComponentSize();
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
  const std::uint64_t planeBytes = planeBytesOf(io);
  const std::uint64_t planes = io.GetDimensions(2);
  // Joining happens once, while no file is open and at the very plane writeOnly() set; later slabs
  // find data_ open and must follow nextPlane_.
  const bool joins = !data_ && joinAt_ && first == nextPlane_;
  if (first == 0 && !joins) {
    data_.reset();
    data_ = start(slab);
    // Taken before the member starts, while position() is still the end of the header. Other
    // processes need this to join.
    planesStart_ =
        PlanesStart{data_->fileName(), data_->position(), data_->gzipped(), data_->head()};
    if (data_->gzipped() && deflatedPlanes_) {
      data_->startPart(deflatedPlanes_->deflatedFile,
                       partOf(*planesStart_, planeBytes, planes, *deflatedPlanes_));
      // Worked out here because writeOnly() had no start: the blocks' limits depend on the
      // header's length, known only now.
      endPlane_ = planesToFeed(*planesStart_, planeBytes, planes, *deflatedPlanes_).second;
    } else if (data_->gzipped()) {
      data_->startMember();
    }
  } else if (joins && deflatedPlanes_) {
    // From plane 0, the member's head first, as the process that began it
    // wrote it.
    ParallelGzip::Part part = partOf(*joinAt_, planeBytes, planes, *deflatedPlanes_);
    // Must match the first byte really written: the header when starting at plane 0, otherwise
    // plane `first`.
    part.fedFrom = first == 0 ? 0 : joinAt_->offset + first * planeBytes;
    data_ = std::make_unique<SlabFile>(joinAt_->dataFile, deflatedPlanes_->deflatedFile, part);
    if (first == 0) {
      data_->write(joinAt_->head.data(), joinAt_->head.size());
    }
  } else if (joins) {
    data_ = std::make_unique<SlabFile>(joinAt_->dataFile, joinAt_->offset + first * planeBytes,
                                       shared_);
  } else if (!data_ || first != nextPlane_) {
    refuseOutput(io.GetFileName(), "can be written in planes in order only");
  }
  const std::uint64_t bytes = planeBytes * region.GetSize(2);
  if (io.GetComponentSize() == 1 || bigEndian == itk::ByteSwapper<int>::SystemIsBigEndian()) {
    data_->write(slab, bytes);
  } else {
    // Turned round a block at a time, through a small copy.
    constexpr std::uint64_t blockBytes = 1 << 20;
    // The block size is a multiple of the component size, so no component is split between two
    // blocks. The copy is needed because the caller's slab is const.
    std::vector<char> block;
    const auto* const from = static_cast<const char*>(slab);
    for (std::uint64_t at = 0; at < bytes; at += blockBytes) {
      block.assign(from + at, from + std::min(bytes, at + blockBytes));
      swapBetweenMachineAnd(bigEndian, io.GetComponentType(), block.data(), block.size());
      data_->write(block.data(), block.size());
    }
  }
  nextPlane_ = first + region.GetSize(2);
  // A part is synced slab by slab, by the process that wrote it, as a
  // network file system needs: a later run may go on from its planes.
  if (part_) {
    data_->sync();
  }
  if (nextPlane_ == (endPlane_ != 0 ? endPlane_ : planes)) {
    // Moved out first, so that data_ is empty even if finish() throws. The counts are read after
    // finish(), which deflates the last blocks.
    const auto data = std::move(data_);
    data->finish();
    deflated_ = data->deflated();
  }
}

void SlabWriter::writeOnly(const itk::ImageIOBase& io, std::uint64_t first, std::uint64_t end,
                           const std::optional<PlanesStart>& start, const std::string& deflatedFile,
                           SharedFile* shared) {
  data_.reset();
  nextPlane_ = first;
  endPlane_ = end;
  joinAt_ = start;
  part_ = true;
  shared_ = shared;
  deflatedPlanes_.reset();
  if (!deflatedFile.empty()) {
    deflatedPlanes_ = DeflatedPlanes{first, end, deflatedFile};
    if (start) {
      const auto feed =
          planesToFeed(*start, planeBytesOf(io), io.GetDimensions(2), *deflatedPlanes_);
      // The planes to write can reach beyond the planes owned: the dictionary lies before the
      // first block, and the last block can end in a later plane. deflatedPlanes_ keeps the owned
      // range.
      nextPlane_ = feed.first;
      endPlane_ = feed.second;
    }
  }
}

} // namespace lamello
