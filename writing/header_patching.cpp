/*
 * Makes a volume's header by having the library write a single plane to scratch files, reading
 * them back and passing their contents to a format's callback, which mends them for the whole
 * volume. The scratch files are removed before the mended header goes to the real output, and the
 * caller gets back the open file that the planes go into. Text formats enter through
 * startTextHeaderVolume, which decides from the output's name between one file and a header with a
 * data file. The small helpers cut, check and patch header bytes, and refuse the output where the
 * header cannot be right.
 */
#include "writing/header_patching.h"

#include "common/file_contents.h"
#include "common/file_names.h"
#include "common/refusals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace lamello {
namespace {

// Read without a lock, so it has to be set before any thread starts a volume.
std::string scratchFolder = "/tmp";

// What the library wrote into `fileName`; empty where it wrote nothing.
std::string readWhole(const std::string& fileName) {
  std::string bytes;
  // A file that cannot be opened gives an empty string, not an error; callers notice by the size
  // of what they get.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    readToEnd(fd, bytes);
    ::close(fd);
  }
  return bytes;
}

} // namespace

void setScratchFolder(const std::string& folder) {
  scratchFolder = folder;
}

FirstPlaneFiles writeFirstPlaneAlone(itk::ImageIOBase& library, const itk::ImageIOBase& io,
                                     const void* plane, const std::vector<std::string>& suffixes,
                                     std::uint64_t widest) {
  const std::string output = io.GetFileName();
  // "out/a.x" gives "out" and "a.x" gives "."; "/a.x" gives an empty folder, which the slash added
  // below turns into the root.
  std::string folder =
      output.find('/') == std::string::npos ? "." : output.substr(0, output.rfind('/'));
  // An output that does not exist yet fails the stat and keeps its own folder.
  struct stat status {};
  if (::stat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    folder = scratchFolder;
  }
  std::string scratch = folder + "/.lamello-first-plane-XXXXXX" + suffixes[0];
  // Replaces the X's in `scratch` itself and creates the file, which reserves the name until the
  // library writes over it. It needs the suffix's length to find the X's before it, and `suffixes`
  // must not be empty.
  const int made = ::mkstemps(scratch.data(), static_cast<int>(suffixes[0].size()));
  if (made < 0) {
    refuseOutput(output, "could not be written: no room for its header beside it: " +
                             std::string(std::strerror(errno)));
  }
  ::close(made);
  const std::string base = scratch.substr(0, scratch.size() - suffixes[0].size());
  // The result of unlink is ignored, as the library may have failed before it made every
  // companion.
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
      const std::uint64_t side = io.GetDimensions(d);
      // The volume is cut to one plane. With `widest` 100, a side of 40000 becomes 100 and one of
      // 60 stays; with 0 there is no limit.
      library.SetDimensions(d, d == 2       ? 1
                               : widest > 0 ? std::min<std::uint64_t>(side, widest)
                                            : side);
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
    // Uncompressed, the plane takes a known number of bytes, which startTextHeaderVolume relies on
    // to cut it off the header.
    library.SetUseCompression(false);
    library.SetFileName(scratch);
    library.SetIORegion(region);
    library.Write(plane);
    // The contents keep the order of `suffixes`, so contents[0] is the file the handler was given.
    for (const std::string& suffix : suffixes) {
      files.contents.push_back(readWhole(base + suffix));
    }
  } catch (...) {
    // Covers a failed write as well as a failed read, so that no scratch file stays beside the
    // output.
    removeScratch();
    throw;
  }
  removeScratch();
  return files;
}

std::unique_ptr<SlabFile> startMendedVolume(itk::ImageIOBase& library, const itk::ImageIOBase& io,
                                            const void* firstPlane,
                                            const std::vector<std::string>& suffixes,
                                            const VolumeFiles& files, const MendHeader& mend,
                                            std::uint64_t widest) {
  FirstPlaneFiles written = writeFirstPlaneAlone(library, io, firstPlane, suffixes, widest);
  // The header is mended before the output's SlabFile is made, so a refusal by `mend` comes before
  // that.
  const std::string header = mend(written);
  auto headerFile = std::make_unique<SlabFile>(files.header, files.gzipped);
  headerFile->write(header.data(), header.size());
  // With one name for both, the header's file stays open and the planes follow in it; otherwise
  // the header is finished before the data file is started.
  if (files.data == files.header) {
    return headerFile;
  }
  headerFile->finish();
  return std::make_unique<SlabFile>(files.data, files.gzipped);
}

std::string leadingBytes(const std::string& written, std::size_t bytes, const std::string& fileName,
                         const std::string& what) {
  if (written.size() < bytes) {
    refuseOutput(fileName, "could not be written: " + what);
  }
  return written.substr(0, bytes);
}

// The check comes before the narrowing cast, which keeps the value only while `most` is at most
// 65535.
std::uint16_t planeCountUpTo(const itk::ImageIOBase& io, std::uint64_t most) {
  const std::uint64_t planes = io.GetDimensions(2);
  if (planes > most) {
    refuseOutput(io.GetFileName(), "cannot hold " + std::to_string(planes) + " planes");
  }
  return static_cast<std::uint16_t>(planes);
}

// Overwrites two bytes in place, so at + 1 must lie within the header. 300 is 0x012c: big-endian
// puts 01 then 2c, little-endian 2c then 01.
void putUint16(std::string& header, std::size_t at, std::uint16_t value, bool bigEndian) {
  header[at + (bigEndian ? 1 : 0)] = static_cast<char>(value & 0xff);
  header[at + (bigEndian ? 0 : 1)] = static_cast<char>(value >> 8);
}

void replaceLine(std::string& header, const std::string& from, const std::string& to,
                 const std::string& output, const std::string& libraryName) {
  const auto at = header.find(from);
  // The second search starts one character after the first match, to refuse a header where the
  // choice of line would be ambiguous.
  if (at == std::string::npos || header.find(from, at + 1) != std::string::npos) {
    // `from` includes its line end, which the message leaves out.
    refuseOutput(output, "could not be written: " + libraryName + "'s header has no single \"" +
                             from.substr(0, from.size() - 1) + "\" line");
  }
  header.replace(at, from.size(), to);
}

std::unique_ptr<SlabFile>
startTextHeaderVolume(itk::ImageIOBase& library, const itk::ImageIOBase& io, const void* firstPlane,
                      const std::string& attachedSuffix, const std::string& detachedSuffix,
                      const std::string& libraryName, const MendTextHeader& mend) {
  const std::string output = io.GetFileName();
  // The empty suffix is tested first because every name ends with it.
  if (detachedSuffix.empty() || !endsWith(output, detachedSuffix)) {
    const std::uint64_t planeBytes = planeBytesOf(io);
    return startMendedVolume(
        library, io, firstPlane, {attachedSuffix}, {output, output}, [&](FirstPlaneFiles& written) {
          std::string& header = written.contents[0];
          if (header.size() < planeBytes) {
            refuseOutput(output, "could not be written: " + libraryName + " wrote no data");
          }
          // The scratch file is the header and then one full plane, as no `widest` is passed here.
          // From 1300 bytes with a plane of 800, the first 500 remain.
          header.resize(header.size() - planeBytes);
          mend(header, "", "");
          // `header` is a reference, so a plain return would copy the string; nothing reads
          // `written` afterwards.
          return std::move(header);
        });
  }
  const std::string dataFile = withSuffix(output, detachedSuffix.size(), ".raw");
  // The ".raw" companion is listed so that it is removed with the scratch header; its contents are
  // not used.
  return startMendedVolume(library, io, firstPlane, {detachedSuffix, ".raw"}, {output, dataFile},
                           [&](FirstPlaneFiles& written) {
                             std::string& header = written.contents[0];
                             mend(header, written.scratchBase + ".raw",
                                  dataFile.substr(dataFile.rfind('/') + 1));
                             return std::move(header);
                           });
}

} // namespace lamello
