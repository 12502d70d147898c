/*
 * Feeds the tool series of three slices in many formats and checks two things: intact series stack
 * to what the library decodes, and damaged ones end in a report that names the slice and leaves
 * the earlier output alone. Tables of cases pair a suffix with a writer and with a way to find or
 * damage the pixel data; the fixtures write slices 1 to 3, the test edits bytes on disk, runs the
 * tool and inspects its status, listing and messages. Pixels depend on the slice number as seed,
 * and the search for pixel data relies on that. The edits use fixed offsets from the formats'
 * header layouts, so they hold for 64 x 64 slices as these writers lay them out.
 */
#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkGDCMImageIO.h"
#include "itkMetaDataObject.h"
#include "itkRGBPixel.h"
#include "itkVTKImageIO.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::string;

// The text edits below spell this size out ("64 64"), and the HDF5 edit stores both 64 and its
// double, 128, in a single byte, so a new value here needs changes there too.
constexpr unsigned side = 64;

void gzipTo(const std::string& fileName, const Bytes& bytes) {
  gzFile out = gzopen(fileName.c_str(), "wb");
  gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(out);
}

// Lowest byte first: 128 in 2 bytes becomes 80 00. Overwrites in place and never grows `bytes`, so
// `at + width` must lie within it.
void putLE(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// Highest byte first: 128 in 2 bytes becomes 00 80. The same bound as for putLE applies.
void putBE(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
  }
}

// Changes the first occurrence alone. The new text may be longer ("128 64" for "64 64"), which
// moves everything behind it by a byte. The assertion returns from this helper and not from its
// caller, which carries on with `bytes` unchanged.
void replaceText(Bytes& bytes, const std::string& from, const std::string& to) {
  const auto at = bytes.find(from);
  ASSERT_NE(at, Bytes::npos) << from;
  bytes.replace(at, from.size(), to);
}

// Doubles the width that the header declares, leaving the data as it is.
void lieAboutWidth(const std::string& format, Bytes& bytes) {
  // 128 columns declared over data for 64, so a reader that believes the header runs out of pixels
  // halfway.
  const std::uint32_t wide = 2 * side;
  if (format == "bmp") {
    // A BMP file has a 14-byte file header, then the info header's 4-byte size: the width follows
    // at 18.
    putLE(bytes, 18, wide, 4);
  } else if (format == "gipl") {
    // GIPL is big-endian and begins with its dimensions, 16 bits each.
    putBE(bytes, 0, wide, 2);
  } else if (format == "nii") {
    // The NIfTI header's dim array starts at byte 40 with the number of dimensions; the width is
    // its second 16-bit entry.
    putLE(bytes, 42, wide, 2);
  } else if (format == "pic") {
    putLE(bytes, 0, wide, 2);
  } else if (format == "mha") {
    replaceText(bytes, "DimSize = 64 64", "DimSize = 128 64");
  } else if (format == "nrrd") {
    replaceText(bytes, "sizes: 64 64", "sizes: 128 64");
  } else if (format == "vtk") {
    replaceText(bytes, "DIMENSIONS 64 64", "DIMENSIONS 128 64");
  } else if (format == "spr") {
    replaceText(bytes, "dim: 64 64", "dim: 128 64");
  } else if (format == "png") {
    putBE(bytes, 16, wide, 4); // IHDR width, with its CRC made right again
    // A PNG chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12, stored right behind them at 29. With a stale checksum the slice would be refused
    // for that and not for its width.
    putBE(bytes, 29,
          static_cast<std::uint32_t>(
              ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17)),
          4);
  } else if (format == "jpg") {
    // npos is the largest value, so std::min keeps the earliest marker found and drops those that
    // are absent.
    std::size_t sof = Bytes::npos; // baseline, extended or progressive frame
    for (const char* marker : {"\xff\xc0", "\xff\xc1", "\xff\xc2"}) {
      sof = std::min(sof, bytes.find(marker));
    }
    ASSERT_NE(sof, Bytes::npos);
    // The frame header holds marker (2), length (2), precision (1) and height (2) before the
    // width, which makes 7 bytes.
    putBE(bytes, sof + 7, wide, 2);
  } else if (format == "dcm") {
    // The Columns element, (0028,0011), in little-endian order. The explicit length of 4 is needed
    // because the tag holds zero bytes, at which a plain C string would end.
    const auto columns = bytes.find(std::string("\x28\x00\x11\x00", 4));
    ASSERT_NE(columns, Bytes::npos);
    putLE(bytes, columns + 8, wide, 2); // explicit VR: tag, "US", length, value
  } else if (format == "tif" || format == "lsm") {
    // Bytes 4 to 7 of a little-endian TIFF file give the offset of its first directory.
    const std::size_t ifd = static_cast<std::uint8_t>(bytes[4]) |
                            static_cast<std::uint8_t>(bytes[5]) << 8 |
                            static_cast<std::uint8_t>(bytes[6]) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[7])) << 24;
    // Low byte of the 16-bit entry count, which is the whole count for a directory of fewer than
    // 256 entries.
    const unsigned entries = static_cast<std::uint8_t>(bytes[ifd]);
    for (unsigned e = 0; e < entries; ++e) {
      // Entries are 12 bytes each, behind the 2-byte count: tag (2), type (2), count (4), value
      // (4).
      const std::size_t entry = ifd + 2 + 12 * e;
      if (bytes[entry] == '\x00' && bytes[entry + 1] == '\x01') { // tag 256, ImageWidth
        // Type 3 is SHORT, whose value fills the first 2 bytes of the field; otherwise the width
        // is written as a 4-byte LONG.
        putLE(bytes, entry + 8, wide, bytes[entry + 2] == 3 ? 2 : 4);
      }
    }
  } else if (format == "h5") {
    // Every place that stores the 64 × 64 extent as two 64-bit lengths.
    std::string extent(16, '\0');
    // In little-endian order the low byte of each 8-byte length comes first, at 0 and 8; the other
    // bytes stay zero.
    extent[0] = extent[8] = static_cast<char>(side);
    for (auto at = bytes.find(extent); at != Bytes::npos; at = bytes.find(extent, at + 16)) {
      // The first length of the pair becomes 128 and the second stays 64. One byte is enough since
      // 128 is below 256.
      bytes[at] = static_cast<char>(wide);
    }
  } else {
    // A format added to the tables without an edit here fails its test instead of passing with an
    // intact header.
    FAIL() << "no size field known for " << format;
  }
}

// Where the pixel data starts in a file.
enum class DataStart {
  firstRow,     // where the first of the slice's rows is found
  pngData,      // after the PNG signature and header chunk
  jpegScan,     // after the start-of-scan header
  pixelDataTag, // at DICOM's Pixel Data element
  afterLocal,   // after MetaImage's "ElementDataFile = LOCAL" line
  afterTable,   // after VTK's "LOOKUP_TABLE default" line
  end,          // the file ends in `dataBytes` of pixel data
};

// One way of writing a slice, with what the tests need to break it. An empty `dataSuffix` means
// that header and pixels share one file, and `format` may differ from the suffix: .mhd headers are
// edited as "mha" and .hdr ones as "nii".
struct Case {
  std::string name;
  std::string suffix;     // of the slice file named in the pattern
  std::string dataSuffix; // of the file that holds the pixels, if another
  std::string format;     // whose header fields lieAboutWidth edits
  DataStart start;
  // Read for DataStart::end alone: the pixel data is then taken to be the last `dataBytes` of the
  // file.
  std::size_t dataBytes = 0;
  bool gzipped = false; // the whole file, header and data
  // Called with the file name and the slice number as seed; where it is null, writeSlices falls
  // back to writeGrey.
  std::function<void(const std::string&, unsigned seed)> write = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The pixels must stay exactly makeSlice(side, side, seed): dataStart makes slice 2 again from its
// seed and searches the file for its rows.
void writeGrey(const std::string& fileName, unsigned seed) {
  writeSliceFile(makeSlice(side, side, seed), fileName);
}

void writeRgb(const std::string& fileName, unsigned seed) {
  using Rgb = itk::Image<itk::RGBPixel<std::uint8_t>, 2>;
  const auto slice = Rgb::New();
  slice->SetRegions(Rgb::SizeType{{side, side}});
  slice->Allocate();
  const auto grey = makeSlice(side, side, seed);
  for (std::size_t i = 0; i < side * side; ++i) {
    const std::uint8_t v = grey->GetBufferPointer()[i];
    // Three different channels make the slice truly coloured. The product wraps at 256: v = 100
    // gives (100, 44, 155).
    slice->GetBufferPointer()[i].Set(v, static_cast<std::uint8_t>(v * 3), 255 - v);
  }
  writeImage(slice.GetPointer(), fileName);
}

// A 16-bit MR slice, as scanners write them.
void writeMr16(const std::string& fileName, unsigned seed) {
  using Grey16 = itk::Image<std::uint16_t, 2>;
  const auto slice = Grey16::New();
  slice->SetRegions(Grey16::SizeType{{side, side}});
  slice->Allocate();
  for (std::size_t i = 0; i < side * side; ++i) {
    // Stays within 16 bits: the last pixel of slice 3 is 3 * 997 + 4095 * 13 = 56226, below 65536.
    // The values go well past 255, so both bytes of a pixel matter.
    slice->GetBufferPointer()[i] = static_cast<std::uint16_t>(seed * 997 + i * 13);
  }
  // Modality (0008,0060) and SOP class (0008,0016); the UID is the standard's for MR Image
  // Storage.
  itk::EncapsulateMetaData<std::string>(slice->GetMetaDataDictionary(), "0008|0060", "MR");
  itk::EncapsulateMetaData<std::string>(slice->GetMetaDataDictionary(), "0008|0016",
                                        "1.2.840.10008.5.1.4.1.1.4");
  writeImage(slice.GetPointer(), fileName, itk::GDCMImageIO::New());
}

// The header stays plain text and a zlib stream follows its LOCAL line, which is where the cuts
// and damages of this file aim.
void writeCompressedMeta(const std::string& fileName, unsigned seed) {
  const auto writer = itk::ImageFileWriter<SliceImage>::New();
  writer->SetFileName(fileName);
  writer->SetInput(makeSlice(side, side, seed));
  writer->UseCompressionOn();
  writer->Update();
}

// Pixels become decimal numbers separated by white space, so a test can swap a single value for a
// bad token.
void writeAsciiVtk(const std::string& fileName, unsigned seed) {
  const auto io = itk::VTKImageIO::New();
  io->SetFileTypeToASCII();
  writeImage(makeSlice(side, side, seed).GetPointer(), fileName, io);
}

// Rewrites a DICOM slice with GDCM's converter, in another transfer syntax
// or photometric interpretation.
std::function<void(const std::string&, unsigned)> gdcmconv(const std::string& options) {
  // `options` is captured by value because the returned writer is kept in a table and runs long
  // after this call has ended. The intermediate file sits beside the slice under a name that the
  // slice pattern does not match, and is removed once converted.
  return [options](const std::string& fileName, unsigned seed) {
    writeGrey(fileName + ".in.dcm", seed);
    const std::string command =
        "gdcmconv " + options + " '" + fileName + ".in.dcm' '" + fileName + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(fileName + ".in.dcm");
  };
}

// 4096 pixels, and as many bytes at 8 bits a pixel.
constexpr std::size_t plane = side * side;

// Where rows are stored as they are, the data is found by searching for a row; compressed, ASCII,
// RGB and 16-bit files need another landmark or a count from the end. The RGB BMP's count is exact
// at 3 * 4096 = 12288 bytes, because a row of 192 bytes is a multiple of 4 and gets no padding.
const Case cases[] = {
    {"jpg", ".jpg", "", "jpg", DataStart::jpegScan},
    {"jpg_rgb", ".jpg", "", "jpg", DataStart::jpegScan, 0, false, writeRgb},
    {"dcm", ".dcm", "", "dcm", DataStart::firstRow},
    {"dcm_mr16", ".dcm", "", "dcm", DataStart::end, 2 * plane, false, writeMr16},
    {"bmp_palette", ".bmp", "", "bmp", DataStart::firstRow},
    {"bmp_rgb", ".bmp", "", "bmp", DataStart::end, 3 * plane, false, writeRgb},
    {"lsm", ".lsm", "", "lsm", DataStart::firstRow},
    {"png", ".png", "", "png", DataStart::pngData},
    {"tif", ".tif", "", "tif", DataStart::firstRow},
    {"vtk", ".vtk", "", "vtk", DataStart::firstRow},
    {"vtk_ascii", ".vtk", "", "vtk", DataStart::afterTable, 0, false, writeAsciiVtk},
    {"spr", ".spr", ".sdt", "spr", DataStart::firstRow},
    {"pic", ".pic", "", "pic", DataStart::firstRow},
    {"mha", ".mha", "", "mha", DataStart::firstRow},
    {"mha_compressed", ".mha", "", "mha", DataStart::afterLocal, 0, false, writeCompressedMeta},
    {"mhd", ".mhd", ".raw", "mha", DataStart::firstRow},
    {"nii", ".nii", "", "nii", DataStart::firstRow},
    {"nii_gz", ".nii.gz", "", "nii", DataStart::firstRow, 0, true},
    {"hdr", ".hdr", ".img", "nii", DataStart::firstRow},
    {"nrrd", ".nrrd", "", "nrrd", DataStart::firstRow},
    {"gipl", ".gipl", "", "gipl", DataStart::firstRow},
    {"gipl_gz", ".gipl.gz", "", "gipl", DataStart::firstRow, 0, true},
    {"h5", ".h5", "", "h5", DataStart::firstRow},
};

// Intact slices that must still read, beside those of the table above.
const Case intactOnly[] = {
    {"dcm_implicit", ".dcm", "", "dcm", DataStart::firstRow, 0, false, gdcmconv("--implicit")},
    {"dcm_rle", ".dcm", "", "dcm", DataStart::firstRow, 0, false, gdcmconv("--rle")},
    {"dcm_jpeg", ".dcm", "", "dcm", DataStart::firstRow, 0, false, gdcmconv("--jpeg")},
    {"dcm_j2k", ".dcm", "", "dcm", DataStart::firstRow, 0, false, gdcmconv("--j2k")},
    {"dcm_jpegls", ".dcm", "", "dcm", DataStart::firstRow, 0, false, gdcmconv("--jpegls")},
    {"dcm_monochrome1", ".dcm", "", "dcm", DataStart::firstRow, 0, false,
     gdcmconv("--photometric-interpretation MONOCHROME1")},
};

// Expects the bytes of slice 2's data file, already decompressed where the case is gzipped. Gives
// npos where the landmark is missing, which the caller must check before it cuts there.
std::size_t dataStart(const Case& c, const Bytes& file) {
  switch (c.start) {
  case DataStart::firstRow: {
    const auto slice = makeSlice(side, side, 2);
    std::size_t first = Bytes::npos;
    // Looks for the top and the bottom row and takes whichever comes first, since BMP stores its
    // rows bottom up. A row that is not found is npos and loses to one that is.
    for (unsigned row : {0u, side - 1}) {
      const Bytes pixels(reinterpret_cast<const char*>(slice->GetBufferPointer()) + row * side,
                         side);
      first = std::min(first, file.find(pixels));
    }
    return first;
  }
  case DataStart::pngData:
    // The signature's 8 bytes and the IHDR chunk's 25: length (4), type (4), data (13) and
    // checksum (4).
    return 33;
  case DataStart::jpegScan: {
    const auto scan = file.find("\xff\xda");
    // Marker (2), length (2), component count (1), 2 bytes for each of three components and 3
    // closing bytes make 14. A one-component scan header is 4 bytes shorter, so there the offset
    // lies 4 bytes into the scan's data.
    return scan == Bytes::npos ? scan : scan + 14;
  }
  case DataStart::pixelDataTag:
    return file.rfind(std::string("\xe0\x7f\x10\x00", 4));
  case DataStart::afterLocal: {
    const auto line = file.find("ElementDataFile = LOCAL\n");
    // The line searched for is 24 characters long with its line end.
    return line == Bytes::npos ? line : line + 24;
  }
  case DataStart::afterTable: {
    const auto line = file.find("LOOKUP_TABLE default\n");
    // This line is 21 characters long with its line end.
    return line == Bytes::npos ? line : line + 21;
  }
  case DataStart::end:
    // The size is compared first because the subtraction is unsigned and would wrap for a shorter
    // file.
    return file.size() >= c.dataBytes ? file.size() - c.dataBytes : Bytes::npos;
  }
  return Bytes::npos;
}

// Writes and stacks a series for a given Case. The helpers take the case as an argument instead of
// calling GetParam, which would fail in the tests of the derived fixture that have no parameter.
class BrokenSlices : public ScratchTest, public ::testing::WithParamInterface<Case> {
protected:
  // Writes slices 1 to 3 of the case.
  void writeSlices(const Case& c) {
    for (unsigned i = 1; i <= 3; ++i) {
      const std::string name = path(sliceName(i, c.suffix));
      c.write ? c.write(name, i) : writeGrey(name, i);
    }
  }

  ToolRun stack(const Case& c) {
    return runTool({path("s%03d" + c.suffix), "1", "3", path("out.mha")}, 10);
  }

  // Intact slices stack to what the library decodes each of them to.
  void expectIntactSlicesRead(const Case& c) {
    writeSlices(c);
    const ToolRun run = stack(c);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::vector<SliceImage::Pointer> planes;
    for (unsigned i = 1; i <= 3; ++i) {
      // The expected planes are read back through the library and not taken from makeSlice: JPEG
      // is lossy, and RGB and 16-bit slices are converted to SliceImage's pixels on reading.
      planes.push_back(readImage<SliceImage>(path(sliceName(i, c.suffix))));
    }
    expectPlanes(readImage(path("out.mha")), planes);
  }
};

TEST_P(BrokenSlices, IntactSlicesRead) {
  expectIntactSlicesRead(GetParam());
}

// Slice 2 of 3 broken in every way (or every slice, for a header that lies
// about the size): each run ends by itself with status 1, the full listing
// and a report that names the first broken slice, and leaves the earlier
// output as it was.
TEST_P(BrokenSlices, EveryBreakEndsInAReportNamingTheSlice) {
  const Case& c = GetParam();
  std::vector<std::string> variants = {"empty", "header cut short", "cut after header",
                                       "cut in data", "lying header"};
  if (c.gzipped) {
    variants.push_back("compressed stream cut");
  }
  for (const std::string& variant : variants) {
    SCOPED_TRACE(c.name + "/" + variant);
    // Starts from an empty folder, so that no file of the variant before, damaged or not, reaches
    // this run.
    std::filesystem::remove_all(path(""));
    std::filesystem::create_directories(path(""));
    writeSlices(c);
    const std::string header = path(sliceName(2, c.suffix));
    // For a format in two files, such as .hdr and .img, the header variants edit one file and the
    // data cuts the other.
    const std::string dataFile = c.dataSuffix.empty() ? header : path(sliceName(2, c.dataSuffix));
    // Gzipped files are broken inside, then compressed again.
    Bytes headerBytes = c.gzipped ? gunzippedContents(header) : fileContents(header);
    Bytes data = c.gzipped ? gunzippedContents(dataFile) : fileContents(dataFile);
    const auto save = [&](const std::string& fileName, const Bytes& bytes) {
      c.gzipped ? gzipTo(fileName, bytes) : writeBytes(fileName, bytes);
    };
    // Found while the data is still whole; once cut, the rows or markers searched for may be gone.
    const std::size_t start = dataStart(c, data);
    ASSERT_NE(start, Bytes::npos);
    if (variant == "empty") {
      // Bypasses `save`, so that a gzipped case gets a file of no bytes at all and not a valid
      // gzip stream of nothing.
      writeBytes(header, "");
    } else if (variant == "header cut short") {
      // Eight bytes reach no further than a PNG's signature or part of another format's header.
      save(header, headerBytes.substr(0, 8));
    } else if (variant == "cut after header") {
      save(dataFile, data.substr(0, start));
    } else if (variant == "cut in data") {
      // Keeps the first half of the data: of 4096 raw bytes, 2048 stay.
      save(dataFile, data.substr(0, start + (data.size() - start) / 2));
    } else if (variant == "lying header") {
      // In every slice: a slice 2 wider than slice 1 is refused before it is read.
      for (unsigned i = 1; i <= 3; ++i) {
        const std::string name = path(sliceName(i, c.suffix));
        Bytes bytes = c.gzipped ? gunzippedContents(name) : fileContents(name);
        lieAboutWidth(c.format, bytes);
        save(name, bytes);
      }
    } else {
      const Bytes compressed = fileContents(header);
      // Cuts the gzip stream itself. Going through `save` would compress the shortened bytes into
      // a stream that is whole again.
      writeBytes(header, compressed.substr(0, compressed.size() * 3 / 4));
    }
    // Stands in for an earlier result; the comparison after the run shows that a failed run
    // neither replaced nor truncated it.
    writeBytes(path("out.mha"), "earlier output");
    const ToolRun run = stack(c);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 1) << run.err.substr(0, 600);
    EXPECT_EQ(run.out, listing(1, 3, c.suffix));
    EXPECT_NE(run.err.find("ExceptionObject caught !\n\nitk::"), std::string::npos)
        << run.err.substr(0, 600);
    // With a lie in all three headers, slice 1 is the first that cannot be read.
    const unsigned culprit = variant == "lying header" ? 1 : 2;
    // The name is matched up to its dot, "s002." for slice 2, so a report may name either the
    // header or the data file of a pair.
    EXPECT_NE(run.err.find(path(sliceName(culprit, "."))), std::string::npos)
        << run.err.substr(0, 2000);
    EXPECT_EQ(fileContents(path("out.mha")), "earlier output");
  }
}

// The generator's names become part of the test names, where GoogleTest accepts letters, digits
// and underscores and demands that no two be equal.
INSTANTIATE_TEST_SUITE_P(EveryFormat, BrokenSlices, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

using IntactSlices = BrokenSlices;

// The alias gives this test a suite of its own, so the tables instantiated for it run the intact
// reading alone and not the breaks. That is why `start` and `dataBytes` have no effect in those
// tables.
TEST_P(IntactSlices, Read) {
  expectIntactSlicesRead(GetParam());
}

INSTANTIATE_TEST_SUITE_P(DicomEncodings, IntactSlices, ::testing::ValuesIn(intactOnly),
                         [](const auto& info) { return info.param.name; });

// Real encoders' files that ITK's own writers do not make.
const char* const imageMagick = "/usr/bin/convert-im6.q16";

// Goes through a PNG, which keeps the pixels exactly. `format` is a prefix such as "BMP3:" that
// forces an encoder; left empty, ImageMagick chooses by the suffix.
void convertWithImageMagick(const std::string& options, const std::string& fileName, unsigned seed,
                            const std::string& format = "") {
  writeGrey(fileName + ".png", seed);
  const std::string command = std::string(imageMagick) + " '" + fileName + ".png' " + options +
                              " '" + format + fileName + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(fileName + ".png");
}

// An 8-bit grey BMP as ImageMagick writes it: a palette and RLE8 rows.
void writeRleBmp(const std::string& fileName, unsigned seed) {
  convertWithImageMagick("-type Palette -compress RLE", fileName, seed, "BMP3:");
  // Byte 30 starts the BMP compression field, where 1 means RLE8. Without this check an
  // uncompressed file would pass as intact, and the RLE8 damages would hit plain pixels.
  ASSERT_EQ(static_cast<std::uint8_t>(fileContents(fileName)[30]), 1) << "not RLE8";
}

// ImageMagick puts the TIFF directory after the pixels.
void writeMagickTiff(const std::string& fileName, unsigned seed) {
  convertWithImageMagick("-compress None", fileName, seed);
}

// Compression makes HDF5 store the pixels in chunks filtered by deflate, the zlib streams that
// zlibStreamIn looks for.
void writeCompressedHdf5(const std::string& fileName, unsigned seed) {
  const auto writer = itk::ImageFileWriter<SliceImage>::New();
  writer->SetFileName(fileName);
  writer->SetInput(makeSlice(side, side, seed));
  writer->UseCompressionOn();
  writer->Update();
}

const Case intactFromOtherEncoders[] = {
    {"bmp_rle8_imagemagick", ".bmp", "", "bmp", DataStart::end, 0, false, writeRleBmp},
    {"tif_imagemagick", ".tif", "", "tif", DataStart::end, 0, false, writeMagickTiff},
    {"h5_compressed", ".h5", "", "h5", DataStart::end, 0, false, writeCompressedHdf5},
};

INSTANTIATE_TEST_SUITE_P(OtherEncoders, IntactSlices, ::testing::ValuesIn(intactFromOtherEncoders),
                         [](const auto& info) { return info.param.name; });

// The first zlib stream in `bytes` that inflates without an error, from
// `from` on.
std::size_t zlibStreamIn(const Bytes& bytes, std::size_t from = 0) {
  // 0x78 is the usual first byte of a zlib stream but also turns up by chance, so each one is
  // tried by inflating from there.
  for (std::size_t at = bytes.find('\x78', from); at != Bytes::npos;
       at = bytes.find('\x78', at + 1)) {
    unsigned char out[256];
    // Both sizes are set anew on each try because uncompress2 overwrites them with what it
    // produced and consumed.
    uLongf outSize = sizeof out;
    uLong inSize = static_cast<uLong>(bytes.size() - at);
    // A real stream larger than the 256-byte buffer ends in Z_BUF_ERROR, which counts as found.
    // Asking for more than 16 bytes of output drops chance matches that fail at once for another
    // reason than bad data.
    if (::uncompress2(out, &outSize, reinterpret_cast<const Bytef*>(bytes.data() + at), &inSize) !=
            Z_DATA_ERROR &&
        outSize > 16) {
      return at;
    }
  }
  return Bytes::npos;
}

// Replaces the value token that follows offset `after` with `token`.
void replaceToken(Bytes& bytes, std::size_t after, const std::string& token) {
  // Skips the rest of the token that `after` falls in, then takes the next one: in "12 34 56" with
  // `after` 0, it replaces "34". The new token may have another length.
  const std::size_t start = bytes.find_first_not_of(" \n", bytes.find_first_of(" \n", after));
  const std::size_t end = bytes.find_first_of(" \n", start);
  bytes.replace(start, end - start, token);
}

// Unlike a Case, which is broken in the same ways as the others, a Damage brings its own edit and
// the words that the report must hold for it.
struct Damage {
  std::string name;
  std::string suffix;
  std::function<void(const std::string&, unsigned)> write;
  // Damages the file that holds the pixels, leaving it as long as it was
  // where the damage is inside.
  std::function<void(Bytes&)> damage;
  // What the report says about it, beside the slice's name.
  std::string said;
};

// The checksum case flips one bit in the Adler-32 value that ends a zlib stream, so all pixels
// inflate and the closing check alone fails. In the VTK cases "1OO" is spelled with letters O and
// is no number, while 999 is one but exceeds the 255 of an 8-bit pixel; 200 characters past the
// table line lies among the pixel values.
const Damage damages[] = {
    {"mha_compressed_checksum", ".mha", writeCompressedMeta,
     [](Bytes& bytes) { bytes[bytes.size() - 2] ^= 0x10; }, "incorrect data check"},
    {"mha_compressed_garbage", ".mha", writeCompressedMeta,
     [](Bytes& bytes) {
       const auto start = bytes.find("ElementDataFile = LOCAL\n") + 24;
       // Starts 8 bytes in, past the 2-byte zlib header, so the stream opens normally and fails
       // while inflating. As many bytes go in as come out.
       bytes.replace(start + 8, 24, Bytes(24, '\xa5'));
     },
     "zlib: "},
    {"vtk_ascii_not_a_number", ".vtk", writeAsciiVtk,
     [](Bytes& bytes) { replaceToken(bytes, bytes.find("LOOKUP_TABLE default\n") + 200, "1OO"); },
     "holds \"1OO\""},
    {"vtk_ascii_out_of_range", ".vtk", writeAsciiVtk,
     [](Bytes& bytes) { replaceToken(bytes, bytes.find("LOOKUP_TABLE default\n") + 200, "999"); },
     "holds \"999\""},
    {"bmp_rle8_run_past_the_row", ".bmp", writeRleBmp,
     [](Bytes& bytes) {
       // The offset of the pixel data is stored from byte 10; its low 16 bits are enough for a
       // file with at most a 256-colour palette.
       const std::size_t data =
           static_cast<std::uint8_t>(bytes[10]) | static_cast<std::uint8_t>(bytes[11]) << 8;
       bytes[data] = '\xff'; // a run of 255 pixels in a row of 64
     },
     "leaves the image"},
    {"bmp_rle8_jump_past_the_end", ".bmp", writeRleBmp,
     [](Bytes& bytes) {
       const std::size_t data =
           static_cast<std::uint8_t>(bytes[10]) | static_cast<std::uint8_t>(bytes[11]) << 8;
       // In RLE8, 00 02 is a jump, followed by the columns to move right (0) and the rows to move
       // on (255), in an image of 64 rows.
       bytes.replace(data, 4, Bytes("\x00\x02\x00\xff", 4)); // 255 rows down
     },
     "leaves the image"},
    {"h5_damaged_chunk", ".h5", writeCompressedHdf5,
     [](Bytes& bytes) {
       const std::size_t chunk = zlibStreamIn(bytes);
       ASSERT_NE(chunk, Bytes::npos);
       // Overwrites the inside of the stream at equal length, so HDF5's own record of the chunk's
       // place and size still holds and the failure comes from inflate.
       bytes.replace(chunk + 6, 32, Bytes(32, '\xa5'));
     },
     "could not be read by HDF5: DataSet::read: H5Dread failed; H5Z__filter_deflate: inflate() "
     "failed"},
};

// With a 256-colour palette the data starts at 14 + 40 + 1024 = 1078, stored as 36 04 and put
// together here as 0x36 | 0x04 << 8.
std::size_t bmpData(const Bytes& bytes) {
  return static_cast<std::uint8_t>(bytes[10]) | static_cast<std::uint8_t>(bytes[11]) << 8;
}

// The RLE8 BMP, ImageMagick's TIFF and the compressed MetaImage cut at
// several places after the start of their data.
const struct Cut {
  std::string name;
  std::string suffix;
  std::function<void(const std::string&, unsigned)> write;
  // Gives the offset from which the cuts are measured. For the TIFF it is 8, the size of the file
  // header: as the directory lies behind the pixels, a cut among them loses it.
  std::function<std::size_t(const Bytes&)> dataStart;
  std::string said;
} cuts[] = {
    {"bmp_rle8", ".bmp", writeRleBmp, bmpData, "ends before the end-of-bitmap mark"},
    {"tif_imagemagick", ".tif", writeMagickTiff, [](const Bytes&) { return std::size_t{8}; },
     "looks like a TIFF file by its first bytes; libtiff said: "},
    {"mha_compressed", ".mha", writeCompressedMeta,
     [](const Bytes& bytes) { return bytes.find("ElementDataFile = LOCAL\n") + 24; },
     "compressed stream ends early"},
};

// Inherits the scratch folder and declares its tests with TEST_F, so nothing here may call
// GetParam.
class DamagedSlices : public BrokenSlices {
protected:
  // The three slices must be in place with slice 2 damaged before this is called; it writes the
  // earlier output itself. `said` may be any part of the message.
  void expectReportNamingSlice2(const std::string& suffix, const std::string& said) {
    writeBytes(path("out.mha"), "earlier output");
    const ToolRun run = runTool({path("s%03d" + suffix), "1", "3", path("out.mha")}, 10);
    EXPECT_FALSE(run.timedOut);
    expectFailureReport(run);
    EXPECT_EQ(run.out, listing(1, 3, suffix));
    EXPECT_NE(run.err.find(path(sliceName(2, suffix))), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_EQ(fileContents(path("out.mha")), "earlier output");
  }

  void writeThree(const std::function<void(const std::string&, unsigned)>& write,
                  const std::string& suffix) {
    // Rewrites all three files, which also undoes the damage of the round before under the same
    // suffix.
    for (unsigned i = 1; i <= 3; ++i) {
      write(path(sliceName(i, suffix)), i);
    }
  }
};

// Slice 2 of 3 damaged inside, at its full length.
TEST_F(DamagedSlices, EachDamageEndsInAReportNamingTheSlice) {
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    writeThree(d.write, d.suffix);
    const std::string name = path(sliceName(2, d.suffix));
    Bytes bytes = fileContents(name);
    d.damage(bytes);
    writeBytes(name, bytes);
    expectReportNamingSlice2(d.suffix, d.said);
  }
}

TEST_F(DamagedSlices, CutsInsideTheDataOfOtherEncodersFilesAreReported) {
  for (const Cut& cut : cuts) {
    writeThree(cut.write, cut.suffix);
    const std::string name = path(sliceName(2, cut.suffix));
    // Read once, with every cut taken from this copy, so the cuts do not add up.
    const Bytes whole = fileContents(name);
    const std::size_t start = cut.dataStart(whole);
    for (const double share : {0.0, 0.25, 0.5, 0.75, 0.97}) {
      SCOPED_TRACE(cut.name + " cut at " + std::to_string(share));
      // For a file of 1000 bytes whose data starts at 200, a share of 0.25 keeps 200 + 200 = 400
      // bytes. Share 0 leaves the header alone.
      const auto kept = start + static_cast<std::size_t>((whole.size() - start) * share);
      writeBytes(name, whole.substr(0, kept));
      expectReportNamingSlice2(cut.suffix, cut.said);
    }
  }
}

// A PNG chunk of `type` holding `data`, with its length and checksum.
Bytes pngChunk(const std::string& type, const Bytes& data) {
  Bytes chunk(4, '\0');
  // The length field counts the data alone, without type and checksum: "ABCD" holding "four"
  // declares 4 and takes up 16 bytes.
  putBE(chunk, 0, static_cast<std::uint32_t>(data.size()), 4);
  chunk += type + data + Bytes(4, '\0');
  // The checksum runs from offset 4, over type and data, into the 4 bytes reserved at the end.
  putBE(chunk, chunk.size() - 4,
        static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), 4 + data.size())),
        4);
  return chunk;
}

// The writer's PNG with its header chunk (bytes 8 to 33) given `width`,
// `depth`, `colour` and `interlace`, its checksum made right again.
void setPngHeader(Bytes& bytes, std::uint32_t width, char depth, char colour, char interlace) {
  // The 13 data bytes of IHDR: width at 0, height at 4, depth at 8, colour type at 9, compression
  // at 10, filter at 11 and interlace at 12. Those not given as arguments keep the writer's
  // values.
  Bytes data = bytes.substr(16, 13);
  putBE(data, 0, width, 4);
  data[8] = depth;
  data[9] = colour;
  data[12] = interlace;
  // The new chunk is 25 bytes like the old one, so later offsets stay put. Its checksum is right,
  // which leaves the field's value as the thing to object to.
  bytes.replace(8, 25, pngChunk("IHDR", data));
}

// A PNG whose chunks before its image data are malformed is refused with
// libpng's words, not ended by libpng's abort.
TEST_F(DamagedSlices, MalformedPngHeadersAreReportedInLibpngsWords) {
  const auto header = [](const Bytes& bytes) { return bytes.substr(8, 25); };
  // A chunk begins with its 4-byte length, ahead of its type, hence the step back from "IDAT".
  const auto data = [](const Bytes& bytes) { return bytes.find("IDAT") - 4; };
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } headers[] = {
      {"bad IHDR CRC", [](Bytes& b) { b[29] = static_cast<char>(b[29] ^ 0xff); }},
      {"IDAT before IHDR",
       [&](Bytes& b) {
         // Copied before the erase, then put back in front of IEND's length field, which lies
         // behind the image data.
         const Bytes ihdr = header(b);
         b.erase(8, 25);
         b.insert(b.find("IEND") - 4, ihdr);
       }},
      {"no IHDR", [](Bytes& b) { b.erase(8, 25); }},
      {"two IHDR", [&](Bytes& b) { b.insert(33, header(b)); }},
      {"IDAT of 0xffffffff bytes", [&](Bytes& b) { putBE(b, data(b), 0xffffffffu, 4); }},
      {"width 0", [](Bytes& b) { setPngHeader(b, 0, 8, 0, 0); }},
      {"width 2^31 - 1", [](Bytes& b) { setPngHeader(b, 0x7fffffffu, 8, 0, 0); }},
      {"bit depth 3", [](Bytes& b) { setPngHeader(b, 64, 3, 0, 0); }},
      {"palette without PLTE", [](Bytes& b) { setPngHeader(b, 64, 8, 3, 0); }},
      {"interlace method 7", [](Bytes& b) { setPngHeader(b, 64, 8, 0, 7); }},
      {"unknown critical chunk", [](Bytes& b) { b.insert(33, pngChunk("ABCD", "four")); }},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.name);
    writeThree(writeGrey, ".png");
    Bytes bytes = fileContents(path(sliceName(2, ".png")));
    h.damage(bytes);
    writeBytes(path(sliceName(2, ".png")), bytes);
    // The prefix is the same for all these damages; the words of libpng that follow it are not
    // compared, as they differ from case to case.
    expectReportNamingSlice2(".png", "is not a PNG file libpng reads: libpng said: ");
  }
}

// Slices that are not regular files are refused before a handler opens them:
// a device of zeros named .vtk would otherwise be read forever.
TEST_F(DamagedSlices, SlicesThatAreNotRegularFilesAreRefused) {
  const struct {
    const char* suffix;
    std::function<void(const std::string&)> make;
    const char* said;
  } kinds[] = {
      {".vtk", [](const std::string& name) { std::filesystem::create_symlink("/dev/zero", name); },
       "is a character device, not a regular file"},
      {".png", [](const std::string& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {".mha", [](const std::string& name) { std::filesystem::create_directory(name); },
       "is a folder, not a regular file"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.suffix);
    // Tried at each place in the series, so the refusal cannot depend on the slice being the first
    // one or a later one.
    for (const unsigned slice : {1u, 2u, 3u}) {
      // Needed before writing again: opening a leftover FIFO for writing would wait for a reader,
      // and a leftover link would send the slice into the device.
      std::filesystem::remove_all(path(""));
      std::filesystem::create_directories(path(""));
      writeThree(writeGrey, kind.suffix);
      // The regular file must go first, because creating a link or a FIFO fails where the name
      // exists.
      std::filesystem::remove(path(sliceName(slice, kind.suffix)));
      kind.make(path(sliceName(slice, kind.suffix)));
      writeBytes(path("out.mha"), "earlier output");
      const ToolRun run =
          runTool({path(std::string("s%03d") + kind.suffix), "1", "3", path("out.mha")}, 10);
      EXPECT_FALSE(run.timedOut);
      expectFailureReport(run);
      EXPECT_NE(run.err.find("\"" + path(sliceName(slice, kind.suffix)) + "\" " + kind.said),
                std::string::npos)
          << run.err;
    }
  }
}

// A header claiming a volume that cannot be allocated is reported with the
// volume's size and its first slice.
TEST_F(DamagedSlices, AVolumeThatCannotBeAllocatedIsNamed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' operator new ends the process where it cannot allocate";
#endif
  constexpr std::uint32_t huge = 1000000; // libpng's largest width
  const struct {
    const char* suffix;
    std::function<void(Bytes&)> lie;
  } lies[] = {
      {".mha", [](Bytes& b) { replaceText(b, "DimSize = 64 64", "DimSize = 1000000 1000000"); }},
      {".nrrd", [](Bytes& b) { replaceText(b, "sizes: 64 64", "sizes: 1000000 1000000"); }},
      {".vtk", [](Bytes& b) { replaceText(b, "DIMENSIONS 64 64", "DIMENSIONS 1000000 1000000"); }},
      {".bmp",
       [](Bytes& b) {
         // Width at 18 and height at 22, the same fields as in lieAboutWidth but both enlarged.
         putLE(b, 18, huge, 4);
         putLE(b, 22, huge, 4);
       }},
      {".png",
       [](Bytes& b) {
         // Width at 16 and height at 20, then the header chunk's checksum over its 17 bytes again,
         // so that the size is believed.
         putBE(b, 16, huge, 4);
         putBE(b, 20, huge, 4);
         putBE(b, 29,
               static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(b.data() + 12), 17)),
               4);
       }},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.suffix);
    writeThree(writeGrey, lie.suffix);
    // All three headers get the same lie and so agree on the size; the run then gets as far as
    // allocating the volume.
    for (unsigned i = 1; i <= 3; ++i) {
      Bytes bytes = fileContents(path(sliceName(i, lie.suffix)));
      lie.lie(bytes);
      writeBytes(path(sliceName(i, lie.suffix)), bytes);
    }
    const ToolRun run =
        runTool({path(std::string("s%03d") + lie.suffix), "1", "3", path("out.mha")}, 30);
    EXPECT_FALSE(run.timedOut);
    expectFailureReport(run);
    // At one byte a pixel a plane takes 1000000 * 1000000 = 10^12 bytes, and the message shows
    // that memory for a single plane was asked for, not for all 3.
    EXPECT_NE(run.err.find("cannot allocate 1000000000000 bytes for 1 of the 3 planes of the "
                           "1000000 x 1000000 x 3 volume read from " +
                           path(sliceName(1, lie.suffix)) + ": Failed to allocate memory"),
              std::string::npos)
        << run.err;
  }
}

} // namespace
