// The mended PNG and JPEG handlers decode in their own code, from one
// opening of the file: every kind of file a real encoder writes must read as
// ITK's own handler reads it, field for field and byte for byte.
#include "handlers/JPEGImageIO.h"
#include "handlers/PNGImageIO.h"
#include "handlers/reporting_handler.h"
#include "slice_fixtures.h"

#include "itkJPEGImageIO.h"
#include "itkPNGImageIO.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <png.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A PNG written by libpng itself, with the chunks ImageMagick leaves out: a
// palette's transparency and the significant bits.
struct LibpngKind {
  int colorType;
  // Bits per sample, or per palette index for the palette type.
  int bitDepth;
  // Zero writes no sBIT chunk; otherwise the value goes to every colour channel and must not
  // exceed the bit depth.
  png_byte significantBits;
  // Takes effect only with the palette type, since the tRNS call sits inside that branch.
  bool transparency;
};

// Returns void because ASSERT_NE can only be used in a function that does. The set calls fill the
// info struct, png_write_info puts it out as chunks, and the rows must follow in order from the
// top.
void writeWithLibpng(const std::string& fileName, LibpngKind kind) {
  constexpr png_uint_32 width = 37, height = 21;
  std::FILE* file = std::fopen(fileName.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, kind.bitDepth, kind.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Holds for grey, palette and RGB, the types the table passes: a palette pixel is one index. A
  // type with an alpha channel would need its own count here, or the rows would be too short.
  const int channels = kind.colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
  if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[16];
    png_byte alpha[16];
    for (int c = 0; c < 16; ++c) {
      palette[c] = {static_cast<png_byte>(c * 16), static_cast<png_byte>(255 - c * 9),
                    static_cast<png_byte>(c * c)};
      // Runs from 0 at entry 0, fully transparent, to 15 * 17 = 255 at entry 15, opaque, so
      // partial alpha is covered too.
      alpha[c] = static_cast<png_byte>(c * 17);
    }
    png_set_PLTE(png, info, palette, 16);
    if (kind.transparency) {
      png_set_tRNS(png, info, alpha, 16, nullptr);
    }
  }
  if (kind.significantBits != 0) {
    png_color_8 bits{};
    bits.red = bits.green = bits.blue = bits.gray = kind.significantBits;
    png_set_sBIT(png, info, &bits);
  }
  png_write_info(png, info);
  // Rounds up to whole bytes, as PNG rows are packed: 37 pixels of 4 bits are 148 bits, so 19
  // bytes with the last half unused; 8-bit RGB takes 111.
  const std::size_t rowBytes = (std::size_t{width} * channels * kind.bitDepth + 7) / 8;
  std::vector<png_byte> row(rowBytes);
  for (png_uint_32 y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < rowBytes; ++x) {
      // The cast wraps modulo 256. With a 4-bit palette any byte is valid, because both of its
      // halves are indices below 16. The bytes are not masked to the significant bits, so samples
      // also carry bits below those that sBIT declares.
      row[x] = static_cast<png_byte>(x * 7 + y * 31);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // libpng only borrows the FILE handed to png_init_io, so closing it is left to this function,
  // after the last write.
  std::fclose(file);
}

struct Kind {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* suffix;
  const char* options; // ImageMagick's, with the output's prefix
  const char* prefix;
  std::function<void(const std::string&)> write = nullptr; // in place of ImageMagick
};

// The lambda captures the kind by value, as it is called long after this parameter is gone.
std::function<void(const std::string&)> libpng(LibpngKind kind) {
  return [kind](const std::string& fileName) { writeWithLibpng(fileName, kind); };
}

// Options go to the shell unquoted, so it splits them and resolves their inner quotes. The red
// point makes sure that the image holds a colour and is not purely grey. Rows with a writer leave
// options and prefix empty, as the test then uses neither.
const Kind kinds[] = {
    {"png_grey8", ".png", "-type Grayscale -depth 8", "PNG8:"},
    {"png_grey1", ".png", "-threshold 50% -type Bilevel", "PNG:"},
    {"png_grey4", ".png", "-type Grayscale -depth 4 -define png:bit-depth=4", "PNG:"},
    {"png_grey16", ".png", "-type Grayscale -depth 16", "PNG:"},
    {"png_grey_alpha", ".png", "-alpha set -channel A -evaluate set 60% -type GrayscaleAlpha",
     "PNG:"},
    {"png_palette", ".png", "-colors 17", "PNG8:"},
    {"png_rgb", ".png", "-fill red -draw 'point 1,1'", "PNG24:"},
    {"png_rgb16", ".png", "-fill red -draw 'point 1,1' -depth 16", "PNG48:"},
    {"png_rgba", ".png", "-alpha set -channel A -evaluate set 40%", "PNG32:"},
    {"png_interlaced", ".png", "-interlace PNG", "PNG:"},
    {"png_grey_transparent", ".png", "-type Grayscale -transparent black", "PNG:"},
    {"png_palette_alpha", ".png", "", "", libpng({PNG_COLOR_TYPE_PALETTE, 4, 0, true})},
    {"png_grey12_of_16", ".png", "", "", libpng({PNG_COLOR_TYPE_GRAY, 16, 12, false})},
    {"png_rgb5_of_8", ".png", "", "", libpng({PNG_COLOR_TYPE_RGB, 8, 5, false})},
    {"png_grey3_of_4", ".png", "", "", libpng({PNG_COLOR_TYPE_GRAY, 4, 3, false})},
    {"jpg_grey", ".jpg", "-type Grayscale", "JPEG:"},
    {"jpg_rgb", ".jpg", "-fill red -draw 'point 1,1' -quality 80", "JPEG:"},
    {"jpg_progressive", ".jpg", "-fill red -draw 'point 1,1' -interlace JPEG", "JPEG:"},
    {"jpg_restart", ".jpg", "-define jpeg:restart-interval=1", "JPEG:"},
    {"jpg_cmyk", ".jpg", "-colorspace CMYK", "JPEG:"},
    {"jpg_subsampled", ".jpg", "-fill red -draw 'point 1,1' -sampling-factor 2x2", "JPEG:"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Kind's namespace;
// otherwise failures would print the struct as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}

class MendedDecoders : public ScratchTest, public ::testing::WithParamInterface<Kind> {};

// What a handler reads from a file: its fields and its pixels.
struct Reading {
  std::vector<itk::SizeValueType> dimensions;
  unsigned components;
  itk::IOComponentEnum componentType;
  itk::IOPixelEnum pixelType;
  std::vector<double> spacing;
  bool scalarPlusPalette;
  std::vector<char> pixels;
};

// The file name must be set before the header is read, and the header read before the fields are
// queried, since the pixel buffer is sized from them.
Reading readWith(itk::ImageIOBase* io, const std::string& fileName) {
  io->SetFileName(fileName);
  io->ReadImageInformation();
  Reading reading{{io->GetDimensions(0), io->GetDimensions(1)},
                  io->GetNumberOfComponents(),
                  io->GetComponentType(),
                  io->GetPixelType(),
                  {io->GetSpacing(0), io->GetSpacing(1)},
                  io->GetIsReadAsScalarPlusPalette(),
                  std::vector<char>(io->GetImageSizeInBytes())};
  io->Read(reading.pixels.data());
  return reading;
}

void expectSame(const Reading& mended, const Reading& library) {
  EXPECT_EQ(mended.dimensions, library.dimensions);
  EXPECT_EQ(mended.components, library.components);
  EXPECT_EQ(mended.componentType, library.componentType);
  EXPECT_EQ(mended.pixelType, library.pixelType);
  EXPECT_EQ(mended.spacing, library.spacing);
  EXPECT_EQ(mended.scalarPlusPalette, library.scalarPlusPalette);
  // Compared as one boolean, so a mismatch does not print the whole buffers.
  EXPECT_TRUE(mended.pixels == library.pixels) << "the pixels differ";
}

TEST_P(MendedDecoders, ReadEveryKindAsTheLibraryDoes) {
  const Kind& kind = GetParam();
  const std::string source = path("source.png");
  const std::string file = path(std::string("slice") + kind.suffix);
  if (kind.write) {
    kind.write(file);
  } else {
    // 37 by 21 matches the libpng files. Neither side is a multiple of 8, so 1-bit rows end in a
    // partly used byte and JPEG blocks overhang the edges.
    writeImage(makeSlice(37, 21, 5).GetPointer(), source);
    const std::string command = std::string("/usr/bin/convert-im6.q16 '") + source + "' " +
                                kind.options + " '" + kind.prefix + file + "' >/dev/null 2>&1";
    // The command's own output is discarded, so the command line is shown on failure. Stopping
    // here keeps the handlers from reading a file that was not written.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  if (std::string(kind.suffix) == ".png") {
    for (const bool expand : {true, false}) {
      SCOPED_TRACE(expand ? "palette expanded" : "palette kept");
      // New handlers for each pass, so nothing read with one palette setting carries over to the
      // other.
      const auto mended = lamello::ReportingHandler<lamello::PNGImageIO>::New();
      const auto library = itk::PNGImageIO::New();
      // Both handlers get the same setting before readWith, which reads the header and pixels in
      // one go.
      mended->SetExpandRGBPalette(expand);
      library->SetExpandRGBPalette(expand);
      expectSame(readWith(mended, file), readWith(library, file));
      // The palette is not part of Reading, so it is compared separately, once both files have
      // been read.
      EXPECT_EQ(mended->GetColorPalette(), library->GetColorPalette());
    }
  } else {
    // The temporary smart pointers live until the end of the full expression, so the raw pointers
    // passed to readWith stay valid.
    expectSame(readWith(lamello::ReportingHandler<lamello::JPEGImageIO>::New(), file),
               readWith(itk::JPEGImageIO::New(), file));
  }
}

INSTANTIATE_TEST_SUITE_P(RealEncoders, MendedDecoders, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return info.param.name; });

} // namespace
