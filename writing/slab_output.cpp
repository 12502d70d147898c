#include "writing/slab_output.h"

#include "common/refusals.h"
#include "process/worker_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace lamello {
namespace {

std::string scratchFolder = "/tmp";

std::string readWhole(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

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

std::uint16_t planeCountUpTo(const itk::ImageIOBase& io, std::uint64_t most) {
  const std::uint64_t planes = io.GetDimensions(2);
  if (planes > most) {
    refuseOutput(io.GetFileName(), "cannot hold " + std::to_string(planes) + " planes");
  }
  return static_cast<std::uint16_t>(planes);
}

void putUint16(std::string& header, std::size_t at, std::uint16_t value, bool bigEndian) {
  header[at + (bigEndian ? 1 : 0)] = static_cast<char>(value & 0xff);
  header[at + (bigEndian ? 0 : 1)] = static_cast<char>(value >> 8);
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

void setScratchFolder(const std::string& folder) {
  scratchFolder = folder;
}

FirstPlaneFiles writeFirstPlaneAlone(itk::ImageIOBase& library, const itk::ImageIOBase& io,
                                     const void* plane, const std::vector<std::string>& suffixes) {
  const std::string output = io.GetFileName();
  std::string folder =
      output.find('/') == std::string::npos ? "." : output.substr(0, output.rfind('/'));
  struct stat status {};
  if (::stat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    folder = scratchFolder;
  }
  std::string scratch = folder + "/.lamello-first-plane-XXXXXX" + suffixes[0];
  const int made = ::mkstemps(scratch.data(), static_cast<int>(suffixes[0].size()));
  if (made < 0) {
    refuseOutput(output, "could not be written: no room for its header beside it: " +
                             std::string(std::strerror(errno)));
  }
  ::close(made);
  const std::string base = scratch.substr(0, scratch.size() - suffixes[0].size());
  const auto removeScratch = [&] {
    for (const std::string& suffix : suffixes) {
      ::unlink((base + suffix).c_str());
    }
  };
  FirstPlaneFiles files;
  files.scratchBase = base.substr(base.rfind('/') + 1);
  try {
    library.SetNumberOfDimensions(3);
    itk::ImageIORegion region(3);
    for (unsigned d = 0; d < 3; ++d) {
      library.SetDimensions(d, d == 2 ? 1 : io.GetDimensions(d));
      library.SetSpacing(d, io.GetSpacing(d));
      library.SetOrigin(d, io.GetOrigin(d));
      library.SetDirection(d, io.GetDirection(d));
      region.SetIndex(d, 0);
      region.SetSize(d, library.GetDimensions(d));
    }
    library.SetPixelType(io.GetPixelType());
    library.SetComponentType(io.GetComponentType());
    library.SetNumberOfComponents(1);
    library.SetMetaDataDictionary(io.GetMetaDataDictionary());
    library.SetUseCompression(false);
    library.SetFileName(scratch);
    library.SetIORegion(region);
    library.Write(plane);
    for (const std::string& suffix : suffixes) {
      files.contents.push_back(readWhole(base + suffix));
    }
  } catch (...) {
    removeScratch();
    throw;
  }
  removeScratch();
  return files;
}

std::unique_ptr<SlabFile>
startTextHeaderVolume(itk::ImageIOBase& library, const itk::ImageIOBase& io, const void* firstPlane,
                      const std::string& attachedSuffix, const std::string& detachedSuffix,
                      const std::string& libraryName, const MendTextHeader& mend) {
  const std::string output = io.GetFileName();
  const bool detached = endsWith(output, detachedSuffix);
  FirstPlaneFiles files =
      writeFirstPlaneAlone(library, io, firstPlane,
                           detached ? std::vector<std::string>{detachedSuffix, ".raw"}
                                    : std::vector<std::string>{attachedSuffix});
  std::string header = std::move(files.contents[0]);
  if (!detached) {
    const std::uint64_t planeBytes = std::uint64_t{io.GetDimensions(0)} * io.GetDimensions(1);
    if (header.size() < planeBytes) {
      refuseOutput(output, "could not be written: " + libraryName + " wrote no data");
    }
    header.resize(header.size() - planeBytes);
    mend(header, "", "");
    auto data = std::make_unique<SlabFile>(output, false);
    data->write(header.data(), header.size());
    return data;
  }
  const std::string dataFile = withSuffix(output, detachedSuffix.size(), ".raw");
  mend(header, files.scratchBase + ".raw", dataFile.substr(dataFile.rfind('/') + 1));
  SlabFile headerFile(output, false);
  headerFile.write(header.data(), header.size());
  headerFile.finish();
  return std::make_unique<SlabFile>(dataFile, false);
}

} // namespace lamello
