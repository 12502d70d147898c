#pragma once

#include "writing/parallel_gzip.h"

#include "itkImageIOBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lamello {

// What the mended writers share to write a volume slab by slab, with the
// header that the library's own writer writes.

// A file written in order: plain, or one gzip member deflated on the
// decoding threads. Failures are the writer's exception, naming the file.
class SlabFile {
public:
  SlabFile(std::string fileName, bool gzipped);
  ~SlabFile();
  SlabFile(const SlabFile&) = delete;
  SlabFile& operator=(const SlabFile&) = delete;

  void write(const void* bytes, std::uint64_t size);
  void finish();

private:
  std::string fileName_;
  std::unique_ptr<ParallelGzip> gzip_;
  int fd_ = -1;
};

// The volume's data file as its slabs arrive, in order: the first starts the
// volume, the last finishes it.
class SlabWriter {
public:
  // `start` writes what comes before the pixel data, given the first plane,
  // and returns the file that the planes follow in.
  using Start = std::function<std::unique_ptr<SlabFile>(const void* firstPlane)>;
  // `bigEndian`: the components go to the file most significant byte first.
  void write(const itk::ImageIOBase& io, const void* slab, const Start& start, bool bigEndian);

private:
  std::unique_ptr<SlabFile> data_;
  std::uint64_t nextPlane_ = 0;
};

// A library handler that writes a volume slab by slab where `writesSlabs`
// says so, after what `startVolume` writes before the pixel data, and leaves
// every other write to the library.
template <typename Library> class SlabbedWriter : public Library {
public:
  bool CanStreamWrite() override { return writesSlabs(); }
  void Write(const void* buffer) override {
    if (!writesSlabs()) {
      Library::Write(buffer);
      return;
    }
    slabs_.write(
        *this, buffer, [this](const void* firstPlane) { return startVolume(firstPlane); },
        storesBigEndian());
  }

protected:
  virtual bool writesSlabs() const = 0;
  // Writes the header and returns the file that the planes follow in.
  virtual std::unique_ptr<SlabFile> startVolume(const void* firstPlane) = 0;
  // Whether the library's writer stores components most significant byte
  // first.
  virtual bool storesBigEndian() const { return false; }

private:
  SlabWriter slabs_;
};

// The first plane of the slab that `io`'s region holds; refuses a region that
// is not whole planes.
std::uint64_t firstPlaneOfSlab(const itk::ImageIOBase& io);

// Whether `io` is to write a 3D volume of grey voxels of one of the types a
// volume can have.
bool isGreyVolume(const itk::ImageIOBase& io);

} // namespace lamello
