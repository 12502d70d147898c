#pragma once

#include "writing/slab_output.h"

#include "itkImageIOBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lamello {

// The headers of volumes written slab by slab are the library's own: its
// handler writes the first plane alone under a scratch name, and a small
// part per format mends what it wrote for the whole volume.

// Where writeFirstPlaneAlone puts its scratch files for an output that is not
// a regular file (a FIFO, a device): a folder of the run's own.
void setScratchFolder(const std::string& folder);

// The files that `library` (an instance of the library's own handler, which
// its New() gives: lamello registers its handlers for the abstract handler
// class only) writes for the first plane of `io`'s volume alone, under a
// scratch name beside `io`'s file (in the scratch folder when that is not a
// regular file), removed again: `suffixes[0]` is the file the handler is
// given, the others its companions. With `widest`, each side of the plane
// the library is given is at most that: for a header whose sizes lamello
// writes itself, from a library that refuses the plane's.
struct FirstPlaneFiles {
  std::string scratchBase; // the scratch name without its suffix, no folder
  std::vector<std::string> contents;
};
FirstPlaneFiles writeFirstPlaneAlone(itk::ImageIOBase& library, const itk::ImageIOBase& io,
                                     const void* plane, const std::vector<std::string>& suffixes,
                                     std::uint64_t widest = 0);

// Where a volume's header and planes go: one file, or a header and the data
// file it names.
struct VolumeFiles {
  std::string header;
  std::string data; // the header's own file where the planes follow it
  bool gzipped = false;
};

// A format's part: the header for the whole volume, from what the library
// wrote for its first plane alone.
using MendHeader = std::function<std::string(FirstPlaneFiles& written)>;

// Writes the header that `mend` makes of the library's files for the first
// plane alone (`suffixes` and `widest` as for writeFirstPlaneAlone) and
// returns the file that the planes follow in.
std::unique_ptr<SlabFile> startMendedVolume(itk::ImageIOBase& library, const itk::ImageIOBase& io,
                                            const void* firstPlane,
                                            const std::vector<std::string>& suffixes,
                                            const VolumeFiles& files, const MendHeader& mend,
                                            std::uint64_t widest = 0);

// The first `bytes` of what the library wrote; refuses `fileName` with "could
// not be written: <what>" where it wrote fewer.
std::string leadingBytes(const std::string& written, std::size_t bytes, const std::string& fileName,
                         const std::string& what);

// The plane count of `io`'s volume; refuses one above `most`, all that its
// header holds.
std::uint16_t planeCountUpTo(const itk::ImageIOBase& io, std::uint64_t most);

// Puts `value` at `at` of a header as 16 bits, in the given byte order.
void putUint16(std::string& header, std::size_t at, std::uint16_t value, bool bigEndian);

// Replaces the one line `from` of a text header with `to`; refuses `output`
// where `libraryName`'s header has no such line, or more than one.
void replaceLine(std::string& header, const std::string& from, const std::string& to,
                 const std::string& output, const std::string& libraryName);

// The volume of a format whose header `library` writes as text: either the
// header with the planes after it in one file, the output named with
// `attachedSuffix`, or the header alone naming a data file beside it, the
// output named with `detachedSuffix` and its data file with ".raw" in its
// place (no `detachedSuffix`: a format without detached headers). The
// header is the library's for the first plane alone, less that
// plane; `mend` sets the volume's plane count in it, and for a detached
// header the data file's name, given as the library wrote it (a scratch
// name) and as it is to be (no folder); both are empty for an attached one.
// `libraryName` names the library where its header holds no data.
using MendTextHeader = std::function<void(std::string& header, const std::string& scratchData,
                                          const std::string& data)>;
std::unique_ptr<SlabFile>
startTextHeaderVolume(itk::ImageIOBase& library, const itk::ImageIOBase& io, const void* firstPlane,
                      const std::string& attachedSuffix, const std::string& detachedSuffix,
                      const std::string& libraryName, const MendTextHeader& mend);

} // namespace lamello
