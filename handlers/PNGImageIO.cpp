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
#include <vector>

namespace lamello {
namespace {

constexpr std::size_t errorBytes = 256;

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

// What a libpng read on a descriptor keeps: the descriptor, the first
// error's words, and whether the file ended or its read failed first.
struct PngRead {
  int fd;
  char said[errorBytes];
  bool ended;
  int readError;
};

extern "C" void keepPngError(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(read->said, sizeof read->said, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void ignorePngWarning(png_structp, png_const_charp) {}

// As libpng's own reading of a file, in the words of its error.
extern "C" void readPngBytes(png_structp png, png_bytep bytes, std::size_t count) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  for (std::size_t done = 0; done < count;) {
    const ssize_t got = ::read(read->fd, bytes + done, count - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      read->ended = got == 0;
      read->readError = got < 0 ? errno : 0;
      png_error(png, "Read Error");
    }
    done += static_cast<std::size_t>(got);
  }
}

// What ITK's header read takes from a PNG, after the transformations its
// Read applies that change the channels.
struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int bitDepth;
  int colorType;
  png_byte channels;
  png_color palette[PNG_MAX_PALETTE_LENGTH];
  int paletteEntries;
  int scaleUnits;
  double pixelWidth;
  double pixelHeight;
};

// The transformations of ITK's reads: a palette expanded or unpacked, grey
// below 8 bits widened, transparency as alpha.
void transformAsItk(png_structp png, png_infop info, bool expandPalette) {
  const int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    expandPalette ? png_set_palette_to_rgb(png) : png_set_packing(png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(png);
  }
}

// libpng's read of the PNG open as `fd`, from its start, under an error
// handler that keeps the first error's words in `read` (libpng's default
// handler, which ITK 5.2 leaves in place, aborts the process). `step` reads
// on from the header; false where libpng failed. Nothing here has a
// destructor for the jump to pass over.
template <typename Step> bool readPng(int fd, PngRead& read, Step step) {
  read = PngRead{fd, "", false, 0};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, keepPngError, ignorePngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  volatile bool done = false;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &read, readPngBytes);
    png_read_info(png, info);
    step(png, info);
    done = true;
  }
  png_destroy_read_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr,
                          nullptr);
  return done;
}

bool readHeader(int fd, PngRead& read, PngHeader& header, bool expandPalette) {
  return readPng(fd, read, [&](png_structp png, png_infop info) {
    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    header.bitDepth = png_get_bit_depth(png, info);
    header.colorType = png_get_color_type(png, info);
    png_colorp palette = nullptr;
    header.paletteEntries = 0;
    if (png_get_PLTE(png, info, &palette, &header.paletteEntries) == 0 || palette == nullptr ||
        header.paletteEntries < 0) {
      header.paletteEntries = 0;
    }
    if (header.paletteEntries > 0) {
      std::memcpy(header.palette, palette, sizeof(png_color) * header.paletteEntries);
    }
    header.scaleUnits = PNG_SCALE_UNKNOWN;
    header.pixelWidth = header.pixelHeight = 1.0;
#if defined(PNG_sCAL_SUPPORTED) && defined(PNG_FLOATING_POINT_SUPPORTED)
    png_get_sCAL(png, info, &header.scaleUnits, &header.pixelWidth, &header.pixelHeight);
#endif
    transformAsItk(png, info, expandPalette);
    png_read_update_info(png, info);
    header.channels = png_get_channels(png, info);
  });
}

// The image the header read promised: its size, and the bytes of its rows.
struct Expected {
  png_uint_32 width;
  png_uint_32 height;
  std::size_t rowBytes;
};

// Decodes into `rows` as ITK's Read does: its header read's transformations,
// then 16-bit samples in the host's order, shifted to their significant
// bits. `otherImage` where the image is not the one `expected`.
bool decode(int fd, PngRead& read, Expected expected, bool expandPalette, png_bytep* rows,
            bool& otherImage) {
  otherImage = false;
  return readPng(fd, read, [&](png_structp png, png_infop info) {
    transformAsItk(png, info, expandPalette);
#ifndef ITK_WORDS_BIGENDIAN
    if (png_get_bit_depth(png, info) > 8) {
      png_set_swap(png);
    }
#endif
    png_color_8p significant = nullptr;
    if (png_get_sBIT(png, info, &significant) != 0) {
      png_set_shift(png, significant);
    }
    png_read_update_info(png, info);
    otherImage = png_get_image_width(png, info) != expected.width ||
                 png_get_image_height(png, info) != expected.height ||
                 png_get_rowbytes(png, info) != expected.rowBytes;
    if (!otherImage) {
      png_read_image(png, rows);
      png_read_end(png, nullptr);
    }
  });
}

bool isPng(int fd) {
  png_byte signature[8];
  return ::pread(fd, signature, sizeof signature, 0) == sizeof signature &&
         png_sig_cmp(signature, 0, sizeof signature) == 0;
}

} // namespace

void PNGImageIO::ReadImageInformation() {
  // A file that cannot be opened, or is not a PNG, is left to the library,
  // which says so.
  const int fd = ::open(m_FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !isPng(fd)) {
    if (fd >= 0) {
      ::close(fd);
    }
    itk::PNGImageIO::ReadImageInformation();
    return;
  }
  const bool whole = holdsChunksUpToData(fd);
  PngRead read;
  PngHeader header;
  const bool readable = whole && readHeader(fd, read, header, m_ExpandRGBPalette);
  ::close(fd);
  if (!whole) {
    refuseSlice(m_FileName, "is cut short: it ends before its image data starts");
  }
  if (!readable) {
    refuseSlice(m_FileName,
                "is not a PNG file libpng reads: libpng said: " + std::string(read.said));
  }
  // The fields as ITK's header read sets them.
  m_Origin[0] = m_Origin[1] = 0.0;
  m_IsReadAsScalarPlusPalette = header.colorType == PNG_COLOR_TYPE_PALETTE && !m_ExpandRGBPalette;
  m_ColorPalette.clear();
  if (m_IsReadAsScalarPlusPalette) {
    for (int c = 0; c < header.paletteEntries; ++c) {
      RGBPixelType colour;
      colour.Set(header.palette[c].red, header.palette[c].green, header.palette[c].blue);
      m_ColorPalette.push_back(colour);
    }
  }
  SetNumberOfDimensions(2);
  m_Dimensions[0] = header.width;
  m_Dimensions[1] = header.height;
  m_ComponentType =
      header.bitDepth <= 8 ? itk::IOComponentEnum::UCHAR : itk::IOComponentEnum::USHORT;
  SetNumberOfComponents(header.channels);
  m_PixelType = header.channels == 3   ? itk::IOPixelEnum::RGB
                : header.channels == 4 ? itk::IOPixelEnum::RGBA
                                       : itk::IOPixelEnum::SCALAR;
  if (header.scaleUnits == PNG_SCALE_UNKNOWN &&
      (header.pixelWidth != 1.0 || header.pixelHeight != 1.0)) {
    itkWarningMacro("PNG sCAL SCALE_UNKNOWN detected with non-unit spacing. This is no longer "
                    "supported by libpng. Re-saving this file is recommended.");
  }
  m_Spacing[0] = header.pixelWidth;
  m_Spacing[1] = header.pixelHeight;
}

void PNGImageIO::Read(void* buffer) {
  const int fd = ::open(m_FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    refuseSlice(m_FileName, std::string("cannot be opened: ") + std::strerror(errno));
  }
  const Expected expected{static_cast<png_uint_32>(GetDimensions(0)),
                          static_cast<png_uint_32>(GetDimensions(1)),
                          GetDimensions(0) * GetNumberOfComponents() * GetComponentSize()};
  std::vector<png_bytep> rows(expected.height);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    rows[row] = static_cast<png_bytep>(buffer) + row * expected.rowBytes;
  }
  PngRead read;
  bool otherImage = false;
  const bool done = decode(fd, read, expected, m_ExpandRGBPalette, rows.data(), otherImage);
  ::close(fd);
  if (otherImage) {
    refuseChangedSlice(m_FileName);
  }
  if (!done) {
    if (read.ended) {
      refuseSlice(m_FileName, "is cut short: it ends inside its image data");
    }
    refuseSlice(m_FileName, read.readError != 0
                                ? "cannot be read: " + std::string(std::strerror(read.readError))
                                : "is damaged: libpng said: " + std::string(read.said));
  }
}

} // namespace lamello
