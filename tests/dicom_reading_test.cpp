// lamello's DICOM handler reads headers alone and decodes RLE and native
// pixels itself: it must take the files the library's handler takes and
// give the same output information, meta-data and pixels.
#include "dicom_fixtures.h"
#include "handlers/dicom_pixel_data.h"
#include "registry/lazy_loading.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkGDCMImageIO.h"
#include "itkMetaDataObject.h"
#include "itkRGBPixel.h"

#include "gdcmAttribute.h"
#include "gdcmImageReader.h"
#include "gdcmReader.h"
#include "gdcmSequenceOfFragments.h"
#include "gdcmWriter.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// lamello's DICOM handler, as its plugin makes it.
itk::ImageIOBase::Pointer ourHandler() {
  return lamello::createLazyHandler(lamello::LazyHandler::GDCMImageIO);
}
struct Kind {
  const char* name;
  std::function<void(const std::string&)> write;
  bool grey;
};

const Kind kinds[] = {
    {"u8",
     [](const std::string& f) {
       writeMr<std::uint8_t>(f,
                             [](unsigned x, unsigned y) { return std::uint8_t(x * 7 + y * 13); });
     },
     true},
    {"u16",
     [](const std::string& f) {
       writeMr<std::uint16_t>(
           f, [](unsigned x, unsigned y) { return std::uint16_t(x * 1999 + y * 7); });
     },
     true},
    {"u12_overlays",
     [](const std::string& f) {
       writeMr<std::uint16_t>(f, [](unsigned x, unsigned y) {
         return std::uint16_t((x * 97 + y * 31) % 4096 | (x + y) % 16 << 12);
       });
       storeBits(f, 12);
     },
     true},
    {"s16",
     [](const std::string& f) {
       writeMr<std::int16_t>(
           f, [](unsigned x, unsigned y) { return std::int16_t(x * 1999 - y * 2011); });
     },
     true},
    {"s12_overlays",
     [](const std::string& f) {
       writeMr<std::int16_t>(f, [](unsigned x, unsigned y) {
         return std::int16_t(((x * 97 + y * 131) % 4096) | ((x * y) % 16) << 12);
       });
       storeBits(f, 12);
     },
     true},
    {"rgb8",
     [](const std::string& f) {
       writeMr<itk::RGBPixel<std::uint8_t>>(f, [](unsigned x, unsigned y) {
         itk::RGBPixel<std::uint8_t> p;
         p[0] = std::uint8_t(x * 7);
         p[1] = std::uint8_t(y * 15);
         p[2] = std::uint8_t(x * y);
         return p;
       });
     },
     false},
    {"rgb16",
     [](const std::string& f) {
       writeMr<itk::RGBPixel<std::uint16_t>>(f, [](unsigned x, unsigned y) {
         itk::RGBPixel<std::uint16_t> p;
         p[0] = std::uint16_t(x * 1999);
         p[1] = std::uint16_t(y * 3001);
         p[2] = std::uint16_t(x * y * 41);
         return p;
       });
     },
     false},
};

// gdcmconv's options for every transfer syntax and for MONOCHROME1.
const char* const encodings[][2] = {
    {"implicit", ""},           {"explicit", "--explicit"},
    {"rle", "--rle"},           {"jpeg", "--jpeg"},
    {"jpegls", "--jpegls"},     {"j2k", "--j2k"},
    {"deflated", "--deflated"}, {"monochrome1", "--photometric-interpretation MONOCHROME1"},
};

class DicomReading : public ScratchTest {
protected:
  // Every kind in every encoding that gdcmconv makes of it.
  std::vector<std::string> writeEveryDicom() {
    std::vector<std::string> files;
    for (const Kind& kind : kinds) {
      for (const auto& [encoding, options] : encodings) {
        // gdcmconv inverts unsigned grey pixels only.
        if ((!kind.grey || kind.name[0] == 's') && std::string(encoding) == "monochrome1") {
          continue;
        }
        const std::string name = path(std::string(kind.name) + "_" + encoding + ".dcm");
        kind.write(name);
        if (*options != '\0') {
          convert(name, options);
        }
        files.push_back(name);
        // As scanners end their files: padding after the pixel data.
        files.push_back(path(std::string(kind.name) + "_" + encoding + "_padded.dcm"));
        writeBytes(files.back(), fileContents(name));
        editDataSet(files.back(), [](gdcm::DataSet& dataSet) {
          gdcm::DataElement padding(gdcm::Tag(0xfffc, 0xfffc));
          padding.SetVR(gdcm::VR::OB);
          padding.SetByteValue(std::string(30, '\0').data(), 30);
          dataSet.Insert(padding);
        });
      }
    }
    return files;
  }
};

template <typename IO> IO* header(IO* io, const std::string& fileName) {
  io->SetFileName(fileName);
  io->ReadImageInformation();
  return io;
}

void expectSameHeaders(itk::ImageIOBase& library, itk::ImageIOBase& ours) {
  ASSERT_EQ(ours.GetNumberOfDimensions(), library.GetNumberOfDimensions());
  for (unsigned d = 0; d < library.GetNumberOfDimensions(); ++d) {
    EXPECT_EQ(ours.GetDimensions(d), library.GetDimensions(d)) << d;
    EXPECT_EQ(ours.GetSpacing(d), library.GetSpacing(d)) << d;
    EXPECT_EQ(ours.GetOrigin(d), library.GetOrigin(d)) << d;
    EXPECT_EQ(ours.GetDirection(d), library.GetDirection(d)) << d;
  }
  EXPECT_EQ(ours.GetComponentType(), library.GetComponentType());
  EXPECT_EQ(ours.GetPixelType(), library.GetPixelType());
  EXPECT_EQ(ours.GetNumberOfComponents(), library.GetNumberOfComponents());
  EXPECT_EQ(ours.GetByteOrder(), library.GetByteOrder());
  EXPECT_EQ(ours.GetFileType(), library.GetFileType());
  const auto& expected = library.GetMetaDataDictionary();
  const auto& actual = ours.GetMetaDataDictionary();
  EXPECT_EQ(actual.GetKeys(), expected.GetKeys());
  for (const std::string& key : expected.GetKeys()) {
    std::string want, got;
    EXPECT_TRUE(itk::ExposeMetaData<std::string>(expected, key, want)) << key;
    EXPECT_TRUE(itk::ExposeMetaData<std::string>(actual, key, got)) << key;
    EXPECT_EQ(got, want) << key;
  }
}

std::vector<char> pixels(itk::ImageIOBase& io) {
  itk::ImageIORegion region(io.GetNumberOfDimensions());
  for (unsigned d = 0; d < io.GetNumberOfDimensions(); ++d) {
    region.SetSize(d, io.GetDimensions(d));
  }
  io.SetIORegion(region);
  std::vector<char> buffer(io.GetImageSizeInBytes());
  io.Read(buffer.data());
  return buffer;
}

TEST_F(DicomReading, HeadersMetaDataAndPixelsEqualTheLibrarysForEveryEncoding) {
  for (const std::string& file : writeEveryDicom()) {
    SCOPED_TRACE(file);
    const auto library = itk::GDCMImageIO::New();
    const auto ours = ourHandler();
    ASSERT_TRUE(library->CanReadFile(file.c_str()));
    ASSERT_TRUE(ours->CanReadFile(file.c_str()));
    expectSameHeaders(*header(library.GetPointer(), file), *header(ours.GetPointer(), file));
    EXPECT_EQ(pixels(*ours), pixels(*library));
  }
}

enum class Verdict { accepts, refuses, aborts };

// What a check says of a file, in a child process: GDCM asserts on some
// damaged headers.
Verdict checked(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return !WIFEXITED(status)         ? Verdict::aborts
         : WEXITSTATUS(status) == 0 ? Verdict::accepts
                                    : Verdict::refuses;
}

// What a first look at a file decides must be what the library's decides,
// on every other format's slices, on damaged and cut DICOM files, and on
// files that only start like DICOM.
TEST_F(DicomReading, AcceptsExactlyTheFilesTheLibraryAccepts) {
  std::vector<std::string> files;
  for (const char* suffix : {".jpg", ".bmp", ".lsm", ".png", ".tif", ".vtk", ".spr", ".pic", ".mha",
                             ".nii", ".nrrd", ".gipl", ".h5", ".mhd", ".nii.gz", ".gipl.gz"}) {
    files.push_back(path(std::string("other") + suffix));
    writeSliceFile(makeSlice(9, 6, 1), files.back());
  }
  for (const char* kind : {"u12_overlays", "rgb16"}) {
    for (const char* encoding : {"", "--rle"}) {
      const std::string whole = path(std::string(kind) + (*encoding ? "_rle" : "") + ".dcm");
      for (const Kind& k : kinds) {
        if (std::string(k.name) == kind) {
          k.write(whole);
        }
      }
      if (*encoding) {
        convert(whole, encoding);
      }
      const std::string bytes = fileContents(whole);
      for (std::size_t cut : {std::size_t(0), std::size_t(100), std::size_t(132), std::size_t(300),
                              bytes.size() / 2, bytes.size() - 9, bytes.size() - 1}) {
        files.push_back(whole + ".cut" + std::to_string(cut));
        writeBytes(files.back(), bytes.substr(0, cut));
      }
      files.push_back(whole + ".trailing");
      writeBytes(files.back(), bytes + std::string(16, '\0'));
      files.push_back(whole + ".garbage");
      writeBytes(files.back(), bytes.substr(0, bytes.size() / 2) +
                                   std::string(bytes.size() - bytes.size() / 2, '\x5a'));
    }
  }
  files.push_back(path("preamble_only"));
  writeBytes(files.back(), std::string(128, '\0') + "DICM" + std::string(64, '\x11'));
  for (const std::string& file : files) {
    const auto library = itk::GDCMImageIO::New();
    const auto ours = ourHandler();
    const Verdict verdict = checked([&] { return library->CanReadFile(file.c_str()); });
    const Verdict ourVerdict = checked([&] { return ours->CanReadFile(file.c_str()); });
    // Where GDCM's assertions end the library's read, ours may refuse.
    if (verdict == Verdict::aborts) {
      EXPECT_NE(ourVerdict, Verdict::accepts) << file;
    } else {
      EXPECT_EQ(ourVerdict, verdict) << file;
    }
  }
}

// Headers that describe another image than the pixel data holds. GDCM
// reads past a short native element where it masks unused bits, and
// elsewhere leaves zeros, without a word; it decodes a JPEG 2000 codestream
// into a buffer of the header's size, overrunning the heap where the header
// has fewer rows. Read by header or, with bytes after the pixel data, the
// library's way, each run is refused.
TEST_F(DicomReading, PixelDataUnlikeTheHeaderIsRefused) {
  const struct {
    const char* encoding;
    std::vector<unsigned> rows;
    std::string said;
  } lies[] = {
      {"", {height + 1, height * 1000}, "bytes of pixel data; its header promises"},
      {"--explicit", {height + 1, height * 1000}, "bytes of pixel data; its header promises"},
      {"--j2k",
       {height - 4, height + 1},
       "holds a JPEG 2000 image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; its header describes"},
  };
  unsigned n = 0;
  for (const Kind& kind : kinds) {
    for (const auto& lie : lies) {
      for (const unsigned rows : lie.rows) {
        for (const bool trailing : {false, true}) {
          const std::string pattern = path("lie" + std::to_string(++n) + "_%d.dcm");
          const std::string name = path("lie" + std::to_string(n) + "_1.dcm");
          SCOPED_TRACE(std::string(kind.name) + " " + lie.encoding + " rows " +
                       std::to_string(rows) + (trailing ? " trailing" : ""));
          kind.write(name);
          if (*lie.encoding != '\0') {
            convert(name, lie.encoding);
          }
          editDataSet(name, [rows](gdcm::DataSet& header) {
            header.Replace(gdcm::Attribute<0x0028, 0x0010>{static_cast<std::uint16_t>(rows)}
                               .GetAsDataElement());
          });
          if (trailing) {
            writeBytes(name, fileContents(name) + std::string(16, '\0'));
          }
          const ToolRun run = runTool({pattern, "1", "1", path("out.nii")});
          EXPECT_EQ(run.signal, 0);
          EXPECT_EQ(run.exitStatus, 1);
          EXPECT_NE(run.err.find(lie.said), std::string::npos) << run.err.substr(0, 600);
        }
      }
    }
  }
}

// Puts the first `bytes` bytes of the one fragment of encapsulated pixel
// data into a fragment of their own, as some encoders split a frame.
void splitFragment(const std::string& fileName, std::size_t bytes) {
  editDataSet(fileName, [bytes](gdcm::DataSet& dataSet) {
    const gdcm::DataElement& pixels = dataSet.GetDataElement(gdcm::Tag(0x7fe0, 0x0010));
    const gdcm::ByteValue* value = pixels.GetSequenceOfFragments()->GetFragment(0).GetByteValue();
    const std::string frame(value->GetPointer(), value->GetLength());
    const gdcm::SmartPointer<gdcm::SequenceOfFragments> split = new gdcm::SequenceOfFragments;
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, bytes},
                                   std::pair<std::size_t, std::size_t>{bytes, frame.size()}}) {
      gdcm::Fragment fragment;
      fragment.SetByteValue(frame.data() + from, static_cast<std::uint32_t>(to - from));
      split->AddFragment(fragment);
    }
    gdcm::DataElement element(pixels.GetTag());
    element.SetVR(gdcm::VR::OB);
    element.SetValue(*split);
    dataSet.Replace(element);
  });
}

// A codestream split over fragments, so that its size is not in the first:
// read as the library reads it, and where its header describes fewer rows
// (GDCM would decode past the end of its buffer), refused.
TEST_F(DicomReading, Jpeg2000SplitOverFragmentsIsHeldToItsHeader) {
  const std::string name = path("split_1.dcm");
  kinds[0].write(name);
  convert(name, "--j2k");
  splitFragment(name, 16);
  const auto library = itk::GDCMImageIO::New();
  const auto ours = ourHandler();
  ASSERT_TRUE(ours->CanReadFile(name.c_str()));
  expectSameHeaders(*header(library.GetPointer(), name), *header(ours.GetPointer(), name));
  EXPECT_EQ(pixels(*ours), pixels(*library));
  editDataSet(name, [](gdcm::DataSet& header) {
    header.Replace(gdcm::Attribute<0x0028, 0x0010>{height - 4}.GetAsDataElement());
  });
  const ToolRun run = runTool({path("split_%d.dcm"), "1", "1", path("out.nii")});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_NE(run.err.find("split_1.dcm\" holds a JPEG 2000 image of " + std::to_string(width) +
                         " x " + std::to_string(height) + " pixels; its header describes " +
                         std::to_string(width) + " x " + std::to_string(height - 4)),
            std::string::npos)
      << run.err;
}

// The frame of an RLE file, as GDCM holds it.
std::string rleFrame(const std::string& fileName) {
  gdcm::Reader reader;
  reader.SetFileName(fileName.c_str());
  EXPECT_TRUE(reader.Read());
  const gdcm::SequenceOfFragments* fragments = reader.GetFile()
                                                   .GetDataSet()
                                                   .GetDataElement(gdcm::Tag(0x7fe0, 0x0010))
                                                   .GetSequenceOfFragments();
  EXPECT_NE(fragments, nullptr);
  EXPECT_EQ(fragments->GetNumberOfFragments(), 1u);
  const gdcm::ByteValue* value = fragments->GetFragment(0).GetByteValue();
  return std::string(value->GetPointer(), value->GetLength());
}

TEST_F(DicomReading, RleFramesDecodeAsGdcmDecodesThem) {
  for (const char* kind : {"u8", "u16", "rgb8", "rgb16"}) {
    SCOPED_TRACE(kind);
    const std::string file = path(std::string(kind) + ".dcm");
    for (const Kind& k : kinds) {
      if (std::string(k.name) == kind) {
        k.write(file);
      }
    }
    convert(file, "--rle");
    gdcm::ImageReader reader;
    reader.SetFileName(file.c_str());
    ASSERT_TRUE(reader.Read());
    const gdcm::Image& image = reader.GetImage();
    std::vector<char> expected(image.GetBufferLength());
    ASSERT_TRUE(image.GetBuffer(expected.data()));
    const unsigned samples = image.GetPixelFormat().GetSamplesPerPixel();
    const unsigned bytes = image.GetPixelFormat().GetBitsAllocated() / 8;
    const std::string frame = rleFrame(file);
    const auto* in = reinterpret_cast<const std::uint8_t*>(frame.data());
    std::vector<char> decoded(expected.size());
    if (samples == 3 && bytes == 2) {
      // GDCM's own byte order: left to GDCM.
      EXPECT_FALSE(lamello::decodeRleFrame(in, frame.size(), width * height, samples, bytes,
                                           reinterpret_cast<std::uint8_t*>(decoded.data())));
      continue;
    }
    ASSERT_TRUE(lamello::decodeRleFrame(in, frame.size(), width * height, samples, bytes,
                                        reinterpret_cast<std::uint8_t*>(decoded.data())));
    EXPECT_EQ(decoded, expected);
    // Frames it cannot decode whole are left to GDCM.
    for (std::size_t cut : {std::size_t(10), std::size_t(64), frame.size() / 2}) {
      EXPECT_FALSE(lamello::decodeRleFrame(in, cut, width * height, samples, bytes,
                                           reinterpret_cast<std::uint8_t*>(decoded.data())))
          << cut;
    }
    EXPECT_FALSE(lamello::decodeRleFrame(in, frame.size(), width * height, samples + 1, bytes,
                                         reinterpret_cast<std::uint8_t*>(decoded.data())));
  }
}

// RLE files cut inside or after their frame, and frames whose RLE header
// gives no segments, too many, a first segment away from the header, or a
// segment outside the frame: GDCM asserts on some, reads others as whole,
// and each must be refused naming the slice, whether lamello decodes the
// frame (u16, rgb8) or GDCM does (rgb16).
TEST_F(DicomReading, CutAndMalformedRleFramesAreRefused) {
  const auto putUint32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    for (unsigned b = 0; b < 4; ++b) {
      bytes[at + b] = static_cast<char>(value >> (8 * b));
    }
  };
  for (const char* kind : {"u16", "rgb8", "rgb16"}) {
    const std::string file = path(std::string(kind) + ".dcm");
    for (const Kind& k : kinds) {
      if (std::string(k.name) == kind) {
        k.write(file);
      }
    }
    convert(file, "--rle");
    const std::string bytes = fileContents(file);
    const std::string frame = rleFrame(file);
    const std::size_t at = bytes.find(frame);
    ASSERT_NE(at, std::string::npos);
    // The file with one 32-bit value of the frame's RLE header changed.
    const auto withValue = [&](std::size_t offset, std::uint32_t value) {
      std::string damaged = bytes;
      putUint32(damaged, offset, value);
      return damaged;
    };
    const struct {
      const char* name;
      std::function<std::string()> make;
      const char* said;
    } damages[] = {
        {"cut 1", [&] { return bytes.substr(0, bytes.size() - 1); }, "ends before the image does"},
        {"cut into the frame", [&] { return bytes.substr(0, bytes.size() - 9); },
         "ends before the image does"},
        {"cut 9 bytes into the frame", [&] { return bytes.substr(0, at + 9); },
         "ends before the image does"},
        {"no segments", [&] { return withValue(at, 0); }, "gives 0 segments"},
        {"16 segments", [&] { return withValue(at, 16); }, "gives 16 segments"},
        {"0xffffffff segments", [&] { return withValue(at, 0xffffffffu); },
         "gives 4294967295 segments"},
        {"a segment past the frame",
         [&] { return withValue(at + 4, static_cast<std::uint32_t>(frame.size() + 100)); },
         "a segment outside the frame"},
        {"a one-byte gap before the first segment", [&] { return withValue(at + 4, 65); },
         "first segment starts at byte 65, not just after its 64-byte header"},
    };
    for (const auto& damage : damages) {
      SCOPED_TRACE(std::string(kind) + ", " + damage.name);
      writeBytes(path("damaged_1.dcm"), damage.make());
      const ToolRun run = runTool({path("damaged_%d.dcm"), "1", "1", path("out.nii")});
      expectFailureReport(run);
      EXPECT_NE(run.err.find("\"" + path("damaged_1.dcm") + "\" is damaged: "), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(damage.said), std::string::npos) << run.err;
    }
  }
}

// An RLE segment padded at its end, as the standard allows each segment to
// be: the next one starts a byte later. Read whole, whether lamello decodes
// the frame (u16) or GDCM does (rgb16).
TEST_F(DicomReading, PaddedRleSegmentsReadOnEveryPath) {
  for (const char* kind : {"u16", "rgb16"}) {
    SCOPED_TRACE(kind);
    const std::string file = path("plain_1.dcm");
    for (const Kind& k : kinds) {
      if (std::string(k.name) == kind) {
        k.write(file);
      }
    }
    convert(file, "--rle");
    std::string bytes = fileContents(file);
    std::string frame = rleFrame(file);
    const std::size_t at = bytes.find(frame);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.substr(at - 8, 4), std::string("\xfe\xff\x00\xe0", 4));
    const auto uint32At = [&](std::size_t offset) {
      std::uint32_t value = 0;
      for (unsigned b = 0; b < 4; ++b) {
        value |= std::uint32_t(static_cast<unsigned char>(frame[offset + b])) << (8 * b);
      }
      return value;
    };
    const auto putUint32 = [](std::string& into, std::size_t offset, std::uint32_t value) {
      for (unsigned b = 0; b < 4; ++b) {
        into[offset + b] = static_cast<char>(value >> (8 * b));
      }
    };
    const std::uint32_t segments = uint32At(0);
    ASSERT_GE(segments, 2u);
    // A zero after segment 1, the later offsets one on, and the fragment
    // kept of even length.
    std::string padded = frame;
    padded.insert(uint32At(8), 1, '\0');
    for (std::uint32_t k = 1; k < segments; ++k) {
      putUint32(padded, 4 + 4 * k, uint32At(4 + 4 * k) + 1);
    }
    padded.push_back('\0');
    putUint32(bytes, at - 4, static_cast<std::uint32_t>(padded.size()));
    bytes.replace(at, frame.size(), padded);
    writeBytes(path("padded_1.dcm"), bytes);
    const ToolRun plain =
        runTool({"--type=native", path("plain_%d.dcm"), "1", "1", path("a.nrrd")});
    const ToolRun run = runTool({"--type=native", path("padded_%d.dcm"), "1", "1", path("b.nrrd")});
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(fileContents(path("b.nrrd")), fileContents(path("a.nrrd")));
  }
}

// Uncompressed YBR_FULL_422 data holds two bytes a pixel, not three: such a
// slice is read as the library reads it, not refused as short.
TEST_F(DicomReading, Ybr422SlicesAreReadAsTheLibraryReadsThem) {
  const std::string name = path("ybr_1.dcm");
  for (const Kind& k : kinds) {
    if (std::string(k.name) == "rgb8") {
      k.write(name);
    }
  }
  editDataSet(name, [](gdcm::DataSet& header) {
    header.Replace(gdcm::Attribute<0x0028, 0x0004>{"YBR_FULL_422"}.GetAsDataElement());
    gdcm::DataElement pixels = header.GetDataElement(gdcm::Tag(0x7fe0, 0x0010));
    const gdcm::ByteValue* value = pixels.GetByteValue();
    pixels.SetByteValue(value->GetPointer(), width * height * 2);
    header.Replace(pixels);
  });
  const auto expected = readImage<SliceImage>(name, itk::GDCMImageIO::New());
  const ToolRun run = runTool({path("ybr_%d.dcm"), "1", "1", path("out.nrrd")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto volume = readImage<VolumeImage>(path("out.nrrd"));
  EXPECT_TRUE(std::equal(expected->GetBufferPointer(),
                         expected->GetBufferPointer() + width * height,
                         volume->GetBufferPointer()));
}

// Geometry as the library's own read gives it, to the last bit: oblique
// orientations written with few digits, not of unit length (the library
// normalises them), and an ultrasound image, whose pixel spacing GDCM takes
// by its class.
TEST_F(DicomReading, GeometryEqualsTheLibrarysToTheLastBit) {
  const struct {
    const char* name;
    const char* kind;
    std::function<void(gdcm::DataSet&)> edit;
  } cases[] = {
      {"oblique, 6 digits", "u16",
       [](gdcm::DataSet& header) {
         header.Replace(
             gdcm::Attribute<0x0020, 0x0037>{0.999986, -0.005236, 0, 0.005236, 0.999986, 0}
                 .GetAsDataElement());
       }},
      {"oblique, 45 degrees", "u16",
       [](gdcm::DataSet& header) {
         header.Replace(gdcm::Attribute<0x0020, 0x0037>{0.7071, 0.7071, 0, -0.7071, 0.7071, 0.0001}
                            .GetAsDataElement());
       }},
      {"oblique, not orthogonal to its digits", "u16",
       [](gdcm::DataSet& header) {
         header.Replace(gdcm::Attribute<0x0020, 0x0037>{0.866025, 0.5, 0, -0.5, 0.866026, 0.0001}
                            .GetAsDataElement());
       }},
      {"oblique on every axis", "u16",
       [](gdcm::DataSet& header) {
         header.Replace(gdcm::Attribute<0x0020, 0x0037>{0.951934, 0.2, -0.23, -0.18, 0.97, 0.16}
                            .GetAsDataElement());
       }},
      {"ultrasound", "rgb8",
       [](gdcm::DataSet& header) {
         header.Replace(
             gdcm::Attribute<0x0008, 0x0016>{"1.2.840.10008.5.1.4.1.1.6.1"}.GetAsDataElement());
         header.Replace(gdcm::Attribute<0x0008, 0x0060>{"US"}.GetAsDataElement());
         header.Replace(gdcm::Attribute<0x0028, 0x0030>{0.8, 0.6}.GetAsDataElement());
       }},
  };
  for (const auto& c : cases) {
    for (const char* encoding : {"", "--rle"}) {
      SCOPED_TRACE(std::string(c.name) + " " + encoding);
      const std::string file = path("geometry.dcm");
      for (const Kind& k : kinds) {
        if (std::string(k.name) == c.kind) {
          k.write(file);
        }
      }
      editDataSet(file, c.edit);
      if (*encoding != '\0') {
        convert(file, encoding);
      }
      const auto library = itk::GDCMImageIO::New();
      const auto ours = ourHandler();
      expectSameHeaders(*header(library.GetPointer(), file), *header(ours.GetPointer(), file));
    }
  }
}

// A header that GDCM asserts on, or that describes no pixels, is refused
// naming the slice, whatever the pixel data's encoding.
TEST_F(DicomReading, HeadersGdcmCannotTakeAreRefused) {
  using Tags = gdcm::DataSet;
  const auto grey = [](const std::string& f) {
    writeMr<std::uint8_t>(f, [](unsigned x, unsigned y) { return std::uint8_t(x * 7 + y * 13); });
  };
  const auto rgb = [](const std::string& f) {
    writeMr<itk::RGBPixel<std::uint8_t>>(f, [](unsigned x, unsigned) {
      itk::RGBPixel<std::uint8_t> p;
      p.Fill(static_cast<std::uint8_t>(x));
      return p;
    });
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> write;
    std::function<void(Tags&)> edit;
    const char* said;
  } cases[] = {
      {"7 of 8 bits stored", grey,
       [](Tags& t) {
         t.Replace(gdcm::Attribute<0x0028, 0x0101>{7}.GetAsDataElement());
         t.Replace(gdcm::Attribute<0x0028, 0x0102>{6}.GetAsDataElement());
       },
       "stores 7 of its 8 bits a sample"},
      {"planar configuration 2", rgb,
       [](Tags& t) { t.Replace(gdcm::Attribute<0x0028, 0x0006>{2}.GetAsDataElement()); },
       "gives planar configuration 2"},
      {"palette colour without a palette", grey,
       [](Tags& t) {
         t.Replace(gdcm::Attribute<0x0028, 0x0004>{"PALETTE COLOR"}.GetAsDataElement());
       },
       "is PALETTE COLOR but holds no palette"},
      {"rows 0", grey,
       [](Tags& t) { t.Replace(gdcm::Attribute<0x0028, 0x0010>{0}.GetAsDataElement()); },
       "describes no pixels: its header gives 0 rows and 34 columns"},
      {"columns 0", grey,
       [](Tags& t) { t.Replace(gdcm::Attribute<0x0028, 0x0011>{0}.GetAsDataElement()); },
       "describes no pixels: its header gives 17 rows and 0 columns"},
  };
  for (const auto& c : cases) {
    for (const char* encoding : {"", "--raw", "--rle"}) {
      SCOPED_TRACE(std::string(c.name) + " " + encoding);
      for (unsigned i = 1; i <= 3; ++i) {
        const std::string name = path(sliceName(i, ".dcm"));
        c.write(name);
        if (*encoding != '\0') {
          convert(name, encoding);
        }
        editDataSet(name, c.edit);
      }
      const ToolRun run = runTool({path("s%03d.dcm"), "1", "3", path("out.nrrd")});
      expectFailureReport(run);
      EXPECT_NE(run.err.find("\"" + path("s001.dcm") + "\" " + c.said), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
  }
}

// Other encoders' files, pydicom's: each is a volume or a report, never an
// abort or a crash; its RT Dose objects of one frame without their frame
// count (on which GDCM asserts) are refused.
TEST_F(DicomReading, PydicomsTestFilesEndInAVolumeOrAReport) {
  const std::filesystem::path files = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
  std::size_t read = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(files)) {
    if (entry.path().extension() != ".dcm") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    std::filesystem::copy_file(entry.path(), path("p_1.dcm"),
                               std::filesystem::copy_options::overwrite_existing);
    const ToolRun run = runTool({"--quiet", path("p_%d.dcm"), "1", "1", path("p.nrrd")}, 60);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << run.err;
    EXPECT_EQ(run.err.find("lamello: a format library"), std::string::npos) << run.err;
    const std::string name = entry.path().filename().string();
    if (name == "rtdose_1frame.dcm" || name == "rtdose_rle_1frame.dcm") {
      expectFailureReport(run);
      EXPECT_NE(run.err.find("\"" + path("p_1.dcm") +
                             "\" is of the multi-frame class 1.2.840.10008.5.1.4.1.1.481.2 but "
                             "gives no Number of Frames (0028,0008)"),
                std::string::npos)
          << run.err;
    }
    ++read;
  }
  EXPECT_GT(read, 50u);
}

// A GDCM warning given for every slice is printed once, with a line that
// says for how many slices it was given.
TEST_F(DicomReading, RepeatedWarningsArePrintedOnce) {
  for (unsigned i = 1; i <= 3; ++i) {
    const std::string name = path("j2k_" + std::to_string(i) + ".dcm");
    for (const Kind& k : kinds) {
      if (std::string(k.name) == "u12_overlays") {
        k.write(name);
      }
    }
    convert(name, "--j2k");
  }
  const ToolRun run = runTool({path("j2k_%d.dcm"), "1", "3", path("out.nii")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string words = "Encapsulated stream has more bits actually stored on disk";
  const std::size_t first = run.err.find(words);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(words, first + 1), run.err.find("lamello: GDCM warned \"" + words +
                                                         ". correcting.\" for 3 slices; "
                                                         "the warning is printed once\n") +
                                                std::string("lamello: GDCM warned \"").size())
      << run.err;
}

} // namespace
