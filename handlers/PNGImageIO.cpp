#include "handlers/PNGImageIO.h"

#include "common/refusals.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lamello {
namespace {

// Whether the PNG file `fileName` holds its chunks whole, from its signature
// up to the header of its first image data chunk. A file that is not a PNG,
// or cannot be opened, is left to the library.
bool holdsChunksUpToData(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  // The chunks before the image data are usually in the first few bytes.
  unsigned char prefix[4096];
  const ssize_t got = ::pread(fd, prefix, sizeof prefix, 0);
  const auto held = static_cast<std::uint64_t>(got > 0 ? got : 0);
  unsigned char bytes[8];
  // A chunk's length and type, from the prefix or the file; false past its end.
  const auto chunkAt = [&](std::uint64_t at) {
    if (at + sizeof bytes <= held) {
      std::memcpy(bytes, prefix + at, sizeof bytes);
      return true;
    }
    return ::pread(fd, bytes, sizeof bytes, static_cast<off_t>(at)) == sizeof bytes;
  };
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  bool whole = held < sizeof signature || std::memcmp(prefix, signature, sizeof signature) != 0;
  // Each chunk: its length, type, data and checksum; a chunk cut short leaves
  // no header where the next one starts.
  for (std::uint64_t at = sizeof signature; !whole && chunkAt(at);) {
    whole = std::memcmp(bytes + 4, "IDAT", 4) == 0;
    at += 12 + (std::uint64_t{bytes[0]} << 24 | std::uint64_t{bytes[1]} << 16 |
                std::uint64_t{bytes[2]} << 8 | bytes[3]);
  }
  ::close(fd);
  return whole;
}

} // namespace

void PNGImageIO::ReadImageInformation() {
  if (!holdsChunksUpToData(m_FileName)) {
    refuseSlice(m_FileName, "is cut short: it ends before its image data starts");
  }
  itk::PNGImageIO::ReadImageInformation();
}

} // namespace lamello
