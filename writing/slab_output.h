#pragma once

#include "writing/parallel_gzip.h"

#include "itkImageIOBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lamello {

// What the mended writers share to write a volume slab by slab, with the
// header that the library's own writer writes.

// A file written in order: plain, or one gzip member deflated on the
// decoding threads. Failures are the writer's exception, naming the file.
class SlabFile {
public:
  SlabFile(std::string fileName, bool gzipped);
  // A part of a file that another process started: written from `offset`
  // on, and synced when finished.
  SlabFile(std::string fileName, std::uint64_t offset);
  ~SlabFile();
  SlabFile(const SlabFile&) = delete;
  SlabFile& operator=(const SlabFile&) = delete;

  void write(const void* bytes, std::uint64_t size);
  // Makes what is written durable (not a gzipped file's, which is written
  // whole).
  void sync();
  void finish();

  const std::string& fileName() const { return fileName_; }
  bool gzipped() const { return gzip_ != nullptr; }
  // Where the next byte goes.
  std::uint64_t position() const { return position_; }

private:
  std::string fileName_;
  std::unique_ptr<ParallelGzip> gzip_;
  int fd_ = -1;
  bool part_ = false;
  std::uint64_t position_ = 0;
};

// Where the planes of a volume begin: its data file (the header's file, or
// one beside it) and the offset of plane 0.
struct PlanesStart {
  std::string dataFile;
  std::uint64_t offset = 0;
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
  // From now on writes planes `first` up to `end` only, each slab synced
  // once written: from plane 0 as write() does, or from `first` into the
  // data file that another process started, or an earlier part of this one,
  // where plane 0 begins at `start`.
  void writeOnly(std::uint64_t first, std::uint64_t end, const std::optional<PlanesStart>& start);
  // Where plane 0 began, once it is written to a file that is not gzipped.
  const std::optional<PlanesStart>& planesStart() const { return planesStart_; }

private:
  std::unique_ptr<SlabFile> data_;
  std::uint64_t nextPlane_ = 0;
  // 0: the volume's last.
  std::uint64_t endPlane_ = 0;
  std::optional<PlanesStart> joinAt_;
  std::optional<PlanesStart> planesStart_;
  bool part_ = false;
};

// A writer that can write a part of a volume, the planes of one process of
// several that write one file together.
class PartWriter {
public:
  // Whether this volume's planes lie at known offsets of its data file.
  virtual bool writesPlanesAtOffsets() const = 0;
  virtual void writeOnly(std::uint64_t first, std::uint64_t end,
                         const std::optional<PlanesStart>& start) = 0;
  virtual const std::optional<PlanesStart>& planesStart() const = 0;

protected:
  ~PartWriter() = default;
};

// A library handler that writes a volume slab by slab where `writesSlabs`
// says so, after what `startVolume` writes before the pixel data, and leaves
// every other write to the library.
template <typename Library> class SlabbedWriter : public Library, public PartWriter {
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

  // Gzipped outputs, whose names end in .gz, have no plane offsets.
  bool writesPlanesAtOffsets() const override {
    const std::string name = this->GetFileName();
    return writesSlabs() && (name.size() < 3 || name.compare(name.size() - 3, 3, ".gz") != 0);
  }
  void writeOnly(std::uint64_t first, std::uint64_t end,
                 const std::optional<PlanesStart>& start) override {
    slabs_.writeOnly(first, end, start);
  }
  const std::optional<PlanesStart>& planesStart() const override { return slabs_.planesStart(); }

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
