#include "slice_fixtures.h"
#include "tool_run.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::string;

constexpr unsigned side = 64;

void writeBytes(const std::string& fileName, const Bytes& bytes) {
  std::ofstream(fileName, std::ios::binary | std::ios::trunc) << bytes;
}

void putLE(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void putBE(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xff);
  }
}

std::uint32_t crc32(const char* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint8_t>(data[i]);
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

void replaceText(Bytes& bytes, const std::string& from, const std::string& to) {
  const auto at = bytes.find(from);
  ASSERT_NE(at, Bytes::npos) << from;
  bytes.replace(at, from.size(), to);
}

// Doubles the width that the header declares, leaving the data as it is.
void lieAboutWidth(const std::string& format, Bytes& bytes) {
  const std::uint32_t wide = 2 * side;
  if (format == "bmp") {
    putLE(bytes, 18, wide, 4);
  } else if (format == "gipl") {
    putBE(bytes, 0, wide, 2);
  } else if (format == "nii") {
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
    putBE(bytes, 29, crc32(bytes.data() + 12, 17), 4);
  } else if (format == "jpg") {
    std::size_t sof = Bytes::npos; // baseline, extended or progressive frame
    for (const char* marker : {"\xff\xc0", "\xff\xc1", "\xff\xc2"}) {
      sof = std::min(sof, bytes.find(marker));
    }
    ASSERT_NE(sof, Bytes::npos);
    putBE(bytes, sof + 7, wide, 2);
  } else if (format == "dcm") {
    const auto columns = bytes.find(std::string("\x28\x00\x11\x00", 4));
    ASSERT_NE(columns, Bytes::npos);
    putLE(bytes, columns + 8, wide, 2); // explicit VR: tag, "US", length, value
  } else if (format == "tif" || format == "lsm") {
    const std::size_t ifd = static_cast<std::uint8_t>(bytes[4]) |
                            static_cast<std::uint8_t>(bytes[5]) << 8 |
                            static_cast<std::uint8_t>(bytes[6]) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[7])) << 24;
    const unsigned entries = static_cast<std::uint8_t>(bytes[ifd]);
    for (unsigned e = 0; e < entries; ++e) {
      const std::size_t entry = ifd + 2 + 12 * e;
      if (bytes[entry] == '\x00' && bytes[entry + 1] == '\x01') { // tag 256, ImageWidth
        putLE(bytes, entry + 8, wide, bytes[entry + 2] == 3 ? 2 : 4);
      }
    }
  } else if (format == "h5") {
    // Every place that stores the 64 × 64 extent as two 64-bit lengths.
    std::string extent(16, '\0');
    extent[0] = extent[8] = static_cast<char>(side);
    for (auto at = bytes.find(extent); at != Bytes::npos; at = bytes.find(extent, at + 16)) {
      bytes[at] = static_cast<char>(wide);
    }
  } else {
    FAIL() << "no size field known for " << format;
  }
}

struct Format {
  std::string suffix;
  bool compressed; // the pixel bytes do not appear as they are
};

const Format formats[] = {
    {"jpg", true},  {"dcm", false},  {"bmp", false},  {"lsm", false}, {"png", true},
    {"tif", false}, {"vtk", false},  {"spr", false},  {"pic", false}, {"mha", false},
    {"nii", false}, {"nrrd", false}, {"gipl", false}, {"h5", false},
};

void PrintTo(const Format& format, std::ostream* out) {
  *out << format.suffix;
}

const char* const variants[] = {"empty", "header cut short", "cut after header", "cut in data",
                                "lying header"};

const std::map<std::string, std::string> knownLibraryFaults = {};

std::string outcomeOf(const ToolRun& run) {
  if (run.timedOut) {
    return "hangs";
  }
  if (run.signal != 0) {
    return "signal " + std::to_string(run.signal);
  }
  if (run.exitStatus == 0) {
    return "succeeds";
  }
  // Codecs may print their own diagnostics before the report.
  const bool reported = run.err.find("ExceptionObject caught !\n") != std::string::npos ||
                        run.err.find("lamello: ") != std::string::npos;
  return run.exitStatus == 1 && reported ? "clean failure"
                                         : "exit " + std::to_string(run.exitStatus);
}

class MalformedSlices : public ScratchTest, public ::testing::WithParamInterface<Format> {
protected:
  // Writes a valid 64 × 64 slice and returns the file that holds its pixels.
  std::string writeValidSlice(const std::string& suffix) {
    writeSliceFile(makeSlice(side, side, 5), path("s." + suffix));
    return path(suffix == "spr" ? "s.sdt" : "s." + suffix);
  }

  // Where the pixel data starts: the first of its rows found in the file.
  static std::size_t dataOffset(const Bytes& file) {
    const auto slice = makeSlice(side, side, 5);
    std::size_t first = Bytes::npos;
    for (unsigned row : {0u, side - 1}) {
      const Bytes pixels(reinterpret_cast<const char*>(slice->GetBufferPointer()) + row * side,
                         side);
      first = std::min(first, file.find(pixels));
    }
    return first;
  }
};

// Every broken slice ends the run by itself with status 1 and a report, and
// leaves an existing output as it was; the known library faults above end as
// they are listed.
TEST_P(MalformedSlices, BrokenSliceEndsInAReport) {
  const Format& format = GetParam();
  for (const std::string variant : variants) {
    const std::string key = format.suffix + "/" + variant;
    SCOPED_TRACE(key);
    std::filesystem::remove_all(path(""));
    std::filesystem::create_directories(path(""));
    const std::string header = path("s." + format.suffix);
    const std::string dataFile = writeValidSlice(format.suffix);
    Bytes headerBytes = fileContents(header);
    Bytes data = fileContents(dataFile);
    const std::size_t start = format.compressed
                                  ? (format.suffix == "png" ? 33 : data.find("\xff\xda") + 14)
                                  : dataOffset(data);
    ASSERT_NE(start, Bytes::npos);
    if (variant == "empty") {
      writeBytes(header, "");
    } else if (variant == "header cut short") {
      writeBytes(header, headerBytes.substr(0, 8));
    } else if (variant == "cut after header") {
      writeBytes(dataFile, data.substr(0, start));
    } else if (variant == "cut in data") {
      writeBytes(dataFile, data.substr(0, start + (data.size() - start) / 2));
    } else {
      lieAboutWidth(format.suffix, headerBytes);
      writeBytes(header, headerBytes);
    }
    writeBytes(path("out.mha"), "untouched");
    const ToolRun run = runTool({header, "1", "1", path("out.mha")}, 10);
    const std::string outcome = outcomeOf(run);
    const auto known = knownLibraryFaults.find(key);
    EXPECT_EQ(outcome, known == knownLibraryFaults.end() ? "clean failure" : known->second)
        << run.err.substr(0, 600);
    if (outcome == "clean failure") {
      EXPECT_EQ(fileContents(path("out.mha")), "untouched");
    } else {
      std::cout << "  known library fault, ITK 5.2: " << key << ": " << outcome << "\n";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, MalformedSlices, ::testing::ValuesIn(formats),
                         [](const auto& info) { return info.param.suffix; });

} // namespace
