#pragma once

#include "common/file_names.h"
#include "writing/parallel_gzip.h"

#include "itkImageIOBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lamello {

// What the mended writers share to write an 8-bit volume slab by slab, with
// the header that the library's own writer writes.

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
  void write(const itk::ImageIOBase& io, const void* slab, const Start& start);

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
    slabs_.write(*this, buffer, [this](const void* firstPlane) { return startVolume(firstPlane); });
  }

protected:
  virtual bool writesSlabs() const = 0;
  // Writes the header and returns the file that the planes follow in.
  virtual std::unique_ptr<SlabFile> startVolume(const void* firstPlane) = 0;

private:
  SlabWriter slabs_;
};

// The first plane of the slab that `io`'s region holds; refuses a region that
// is not whole planes.
std::uint64_t firstPlaneOfSlab(const itk::ImageIOBase& io);

// The plane count of `io`'s volume; refuses one above `most`, all that its
// header holds.
std::uint16_t planeCountUpTo(const itk::ImageIOBase& io, std::uint64_t most);

// Puts `value` at `at` of a header as 16 bits, in the given byte order.
void putUint16(std::string& header, std::size_t at, std::uint16_t value, bool bigEndian);

// Whether `io` is to write a 3D volume of unsigned 8-bit grey voxels.
bool isEightBitVolume(const itk::ImageIOBase& io);

// Where writeFirstPlaneAlone puts its scratch files for an output that is not
// a regular file (a FIFO, a device): a folder of the run's own.
void setScratchFolder(const std::string& folder);

// The files that `library` (an instance of the library's own handler, which
// its New() gives: lamello registers its handlers for the abstract handler
// class only) writes for the first plane of `io`'s volume alone, under a
// scratch name beside `io`'s file (in the scratch folder when that is not a
// regular file), removed again: `suffixes[0]` is the file the handler is
// given, the others its companions.
struct FirstPlaneFiles {
  std::string scratchBase; // the scratch name without its suffix, no folder
  std::vector<std::string> contents;
};
FirstPlaneFiles writeFirstPlaneAlone(itk::ImageIOBase& library, const itk::ImageIOBase& io,
                                     const void* plane, const std::vector<std::string>& suffixes);

// The volume of a format whose header `library` writes as text: either the
// header with the planes after it in one file, the output named with
// `attachedSuffix`, or the header alone naming a data file beside it, the
// output named with `detachedSuffix` and its data file with ".raw" in its
// place. The header is the library's for the first plane alone, less that
// plane; `mend` sets the volume's plane count in it, and for a detached
// header the data file's name, given as the library wrote it (a scratch
// name) and as it is to be (no folder); both are empty for an attached one.
// `libraryName` names the library where its header holds no data. Returns
// the file that the planes follow in.
using MendTextHeader = std::function<void(std::string& header, const std::string& scratchData,
                                          const std::string& data)>;
std::unique_ptr<SlabFile>
startTextHeaderVolume(itk::ImageIOBase& library, const itk::ImageIOBase& io, const void* firstPlane,
                      const std::string& attachedSuffix, const std::string& detachedSuffix,
                      const std::string& libraryName, const MendTextHeader& mend);

} // namespace lamello
