#pragma once

#include "writing/parallel_gzip.h"

#include "itkImageIOBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lamello {

// What the mended writers share to write a volume slab by slab, with the
// header that the library's own writer writes.

// A file that several processes write together through a library of their
// own (MPI-IO), in place of pwrite; whoever made it syncs and closes it.
class SharedFile {
public:
  // Throws std::runtime_error when the write fails.
  virtual void writeAt(const void* bytes, std::uint64_t size, std::uint64_t offset) = 0;

protected:
  ~SharedFile() = default;
};

// A file written in order: plain, or one gzip member deflated on the
// decoding threads, or one process's part of such a member. Failures are
// the writer's exception, naming the file.
class SlabFile {
public:
  // A gzipped file's member begins with what is written before its first
  // planes, at startMember() or startPart(), or at finish().
  SlabFile(std::string fileName, bool gzipped);
  // A part of a file that another process started: written from `offset`
  // on, with pwrite or through `shared`.
  SlabFile(std::string fileName, std::uint64_t offset, SharedFile* shared = nullptr);
  // A part of a gzip member that another process started: its blocks go to
  // `deflatedFile`.
  SlabFile(std::string fileName, const std::string& deflatedFile, const ParallelGzip::Part& part);
  ~SlabFile();
  SlabFile(const SlabFile&) = delete;
  SlabFile& operator=(const SlabFile&) = delete;

  void write(const void* bytes, std::uint64_t size);
  // Writes what the file `fileName` holds.
  void writeFileContents(const std::string& fileName);
  void startMember();
  // This process's part of the member: the blocks `part` owns, into
  // `deflatedFile`.
  void startPart(const std::string& deflatedFile, ParallelGzip::Part part);
  // Makes what is written durable (not a gzipped file's, which is written
  // whole).
  void sync();
  void finish();

  const std::string& fileName() const { return fileName_; }
  bool gzipped() const { return gzipped_; }
  // Where the next byte goes, in the file or in the uncompressed member.
  std::uint64_t position() const { return position_; }
  // What a gzipped file wrote before its planes.
  const std::string& head() const { return head_; }
  // A part's deflated blocks, once finished.
  ParallelGzip::Deflated deflated() const;

private:
  // Starts the member in `file`, or a part of it, with what was written
  // before its planes.
  void startGzip(const std::string& file, const ParallelGzip::Part* part);

  std::string fileName_;
  bool gzipped_ = false;
  std::string head_;
  std::unique_ptr<ParallelGzip> gzip_;
  int fd_ = -1;
  bool part_ = false;
  SharedFile* shared_ = nullptr;
  std::uint64_t position_ = 0;
};

// Where the planes of a volume begin: its data file (the header's file, or
// one beside it) and the offset of plane 0.
struct PlanesStart {
  std::string dataFile;
  // In the file, or in the uncompressed member of a gzipped one, after
  // `head`.
  std::uint64_t offset = 0;
  bool gzipped = false;
  std::string head;
};

// The planes whose gzip blocks one process deflates, into `deflatedFile`.
struct DeflatedPlanes {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::string deflatedFile;
};

// The planes a process must write for the blocks of `own`: from those its
// first block's dictionary holds to those its last block ends in; empty
// where it owns no block. `start` is the member's head and plane 0.
std::pair<std::uint64_t, std::uint64_t> planesToFeed(const PlanesStart& start,
                                                     std::uint64_t planeBytes, std::uint64_t planes,
                                                     const DeflatedPlanes& own);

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
  // where plane 0 begins at `start`. A gzipped volume's planes `first` to
  // `end` are those whose blocks this process deflates, into `deflatedFile`;
  // the planes it is then to write are planesToFeed()'s. Planes joined to
  // another process's file go through `shared` where it is given.
  void writeOnly(const itk::ImageIOBase& io, std::uint64_t first, std::uint64_t end,
                 const std::optional<PlanesStart>& start, const std::string& deflatedFile,
                 SharedFile* shared);
  // Where plane 0 began, once it is written.
  const std::optional<PlanesStart>& planesStart() const { return planesStart_; }
  // A gzipped part's deflated blocks, once its last plane is written.
  const ParallelGzip::Deflated& deflated() const { return deflated_; }

private:
  std::unique_ptr<SlabFile> data_;
  std::uint64_t nextPlane_ = 0;
  // 0: the volume's last.
  std::uint64_t endPlane_ = 0;
  std::optional<PlanesStart> joinAt_;
  std::optional<PlanesStart> planesStart_;
  bool part_ = false;
  SharedFile* shared_ = nullptr;
  std::optional<DeflatedPlanes> deflatedPlanes_;
  ParallelGzip::Deflated deflated_;
};

// A writer that can write a part of a volume, the planes of one process of
// several that write one file together.
class PartWriter {
public:
  // Whether this volume's planes lie at known offsets of its data file, or
  // of its one gzip member.
  virtual bool writesPlanesAtOffsets() const = 0;
  virtual bool writesDeflatedParts() const = 0;
  virtual void writeOnly(std::uint64_t first, std::uint64_t end,
                         const std::optional<PlanesStart>& start, const std::string& deflatedFile,
                         SharedFile* shared) = 0;
  virtual const std::optional<PlanesStart>& planesStart() const = 0;
  virtual const ParallelGzip::Deflated& deflated() const = 0;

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

  // Gzipped outputs are those whose names end in .gz.
  bool writesPlanesAtOffsets() const override { return writesSlabs() && !gzipped(); }
  bool writesDeflatedParts() const override { return writesSlabs() && gzipped(); }
  void writeOnly(std::uint64_t first, std::uint64_t end, const std::optional<PlanesStart>& start,
                 const std::string& deflatedFile, SharedFile* shared) override {
    slabs_.writeOnly(*this, first, end, start, deflatedFile, shared);
  }
  const std::optional<PlanesStart>& planesStart() const override { return slabs_.planesStart(); }
  const ParallelGzip::Deflated& deflated() const override { return slabs_.deflated(); }

protected:
  virtual bool writesSlabs() const = 0;
  // Writes the header and returns the file that the planes follow in.
  virtual std::unique_ptr<SlabFile> startVolume(const void* firstPlane) = 0;
  // Whether the library's writer stores components most significant byte
  // first.
  virtual bool storesBigEndian() const { return false; }

private:
  bool gzipped() const {
    const std::string name = this->GetFileName();
    return name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
  }
  SlabWriter slabs_;
};

// The first plane of the slab that `io`'s region holds; refuses a region that
// is not whole planes.
std::uint64_t firstPlaneOfSlab(const itk::ImageIOBase& io);

// The bytes of one plane of the volume `io` writes.
std::uint64_t planeBytesOf(const itk::ImageIOBase& io);

// Whether `io` is to write a 3D volume of grey voxels of one of the types a
// volume can have.
bool isGreyVolume(const itk::ImageIOBase& io);

} // namespace lamello
