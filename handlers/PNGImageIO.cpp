#include "handlers/PNGImageIO.h"

#include "common/refusals.h"

#include <cerrno>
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

// Whether the PNG file open as `fd` holds its chunks whole, from its
// signature up to the header of its first image data chunk. A file that is
// not a PNG is left to the library.
bool holdsChunksUpToData(int fd) {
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
  return whole;
}

// What libpng's header read on a descriptor keeps: the descriptor and the
// first error's words.
struct HeaderRead {
  int fd;
  char said[headerErrorBytes];
};

extern "C" void keepPngError(png_structp png, png_const_charp message) {
  auto* read = static_cast<HeaderRead*>(png_get_error_ptr(png));
  std::snprintf(read->said, sizeof read->said, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void ignorePngWarning(png_structp, png_const_charp) {}

// As libpng's own reading of a file, in the words of its error.
extern "C" void readPngBytes(png_structp png, png_bytep bytes, std::size_t count) {
  const int fd = static_cast<HeaderRead*>(png_get_io_ptr(png))->fd;
  for (std::size_t done = 0; done < count;) {
    const ssize_t got = ::read(fd, bytes + done, count - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      png_error(png, "Read Error");
    }
    done += static_cast<std::size_t>(got);
  }
}

// libpng's words for the first fault of the chunks, up to the image data, of
// the file open as `fd` (a checksum, a chunk out of place or unknown, a
// header value out of range), or an empty text. libpng's default error
// handler, which ITK 5.2's header read leaves in place, aborts the process
// on any of them. Nothing here has a destructor for the jump to pass over.
std::string headerFault(int fd, HeaderRead& read) {
  read.fd = fd;
  read.said[0] = '\0';
  // A file that is not a PNG is left to the library, which says so.
  png_byte signature[8];
  if (::pread(fd, signature, sizeof signature, 0) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0 ||
      ::lseek(fd, sizeof signature, SEEK_SET) < 0) {
    return "";
  }
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, keepPngError, ignorePngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &read, readPngBytes);
    png_set_sig_bytes(png, sizeof signature);
    png_read_info(png, info);
  }
  png_destroy_read_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr,
                          nullptr);
  return read.said;
}

} // namespace

void PNGImageIO::ReadImageInformation() {
  // One opening for both checks; a file that cannot be opened is left to
  // the library.
  const int fd = ::open(m_FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool whole = holdsChunksUpToData(fd);
    HeaderRead read;
    const std::string fault = whole ? headerFault(fd, read) : "";
    ::close(fd);
    if (!whole) {
      refuseSlice(m_FileName, "is cut short: it ends before its image data starts");
    }
    if (!fault.empty()) {
      refuseSlice(m_FileName, "is not a PNG file libpng reads: libpng said: " + fault);
    }
  }
  itk::PNGImageIO::ReadImageInformation();
}

} // namespace lamello
