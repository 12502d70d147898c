#include "handlers/PNGImageIO.h"

#include "common/refusals.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <string>
#include <unistd.h>

namespace lamello {
namespace {

constexpr std::size_t headerErrorBytes = 256;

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
  // A length past PNG's own limit is libpng's to refuse.
  for (std::uint64_t at = sizeof signature; !whole && chunkAt(at);) {
    const std::uint64_t length = std::uint64_t{bytes[0]} << 24 | std::uint64_t{bytes[1]} << 16 |
                                 std::uint64_t{bytes[2]} << 8 | bytes[3];
    whole = std::memcmp(bytes + 4, "IDAT", 4) == 0 || length > 0x7fffffffu;
    at += 12 + length;
  }
  ::close(fd);
  return whole;
}

extern "C" void keepPngError(png_structp png, png_const_charp message) {
  auto* said = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(said, headerErrorBytes, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void ignorePngWarning(png_structp, png_const_charp) {}

// libpng's words for the first fault of the file's chunks up to its image
// data (a checksum, a chunk out of place or unknown, a header value out of
// range), or an empty text. libpng's default error handler, which ITK
// 5.2's header read leaves in place, aborts the process on any of them.
// Nothing here has a destructor for the jump to pass over.
std::string headerFault(const std::string& fileName, char (&said)[headerErrorBytes]) {
  said[0] = '\0';
  std::FILE* const file = std::fopen(fileName.c_str(), "rbe");
  if (file == nullptr) {
    return "";
  }
  // A file that is not a PNG is left to the library, which says so.
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    std::fclose(file);
    return "";
  }
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, said, keepPngError, ignorePngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_sig_bytes(png, sizeof signature);
    png_read_info(png, info);
  }
  png_destroy_read_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr,
                          nullptr);
  std::fclose(file);
  return said;
}

} // namespace

void PNGImageIO::ReadImageInformation() {
  if (!holdsChunksUpToData(m_FileName)) {
    refuseSlice(m_FileName, "is cut short: it ends before its image data starts");
  }
  char said[headerErrorBytes];
  const std::string fault = headerFault(m_FileName, said);
  if (!fault.empty()) {
    refuseSlice(m_FileName, "is not a PNG file libpng reads: libpng said: " + fault);
  }
  itk::PNGImageIO::ReadImageInformation();
}

} // namespace lamello
