#include "output_fixtures.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

std::uint64_t availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    std::uint64_t kib = 0;
    meminfo >> kib;
    if (key == "MemAvailable:") {
      return kib * 1024;
    }
    meminfo.ignore(64, '\n');
  }
  return 0;
}

class LargeVolume : public ScratchTest {
protected:
  // Why the machine cannot take a test that needs three volumes of disk and
  // four of memory; empty where it can.
  std::string lacksRoomFor(std::uint64_t volumeBytes) const {
    const std::uint64_t disk = fs::space(path("")).available;
    if (disk >= 3 * volumeBytes && availableMemory() >= 4 * volumeBytes) {
      return "";
    }
    return "needs " + std::to_string(3 * volumeBytes / gib) + " GiB of free disk and " +
           std::to_string(4 * volumeBytes / gib) + " GiB of free memory; has " +
           std::to_string(disk / gib) + " and " + std::to_string(availableMemory() / gib);
  }
};

// Linux writes at most 2,147,479,552 bytes in one call; the DICOM writer
// hands it more at once, and so did the others here before they wrote in
// slabs. A volume just past 2 GiB is written and read back whole.
TEST_F(LargeVolume, OutputsPast2GiBReadBack) {
  constexpr unsigned side = 2048;
  constexpr unsigned planes = 513; // 2,151,677,952 bytes
  // The DICOM writer holds three copies of the volume, and reading it back two.
  if (const std::string lacks = lacksRoomFor(std::uint64_t{side} * side * planes); !lacks.empty()) {
    GTEST_SKIP() << lacks;
  }
  const auto slice = noiseSlice(side, side, 7);
  writeImage(slice.GetPointer(), path("slice.png"));
  for (const std::string name :
       {"v.gipl", "v.pic", "v.spr", "v.dcm", "v.nii", "v.hdr", "v.nrrd", "v.nhdr", "v.lsm"}) {
    SCOPED_TRACE(name);
    fs::create_directory(path("out"));
    // A pattern without a conversion names one slice for every plane.
    const ToolRun run =
        runTool({path("slice.png"), "1", std::to_string(planes), path("out/" + name)}, 600);
    ASSERT_EQ(run.exitStatus, 0) << run.err.substr(0, 2000);
    {
      const auto volume = readImage(path("out/" + name));
      const auto size = volume->GetLargestPossibleRegion().GetSize();
      ASSERT_EQ(size[0], side);
      ASSERT_EQ(size[1], side);
      ASSERT_EQ(size[2], planes);
      for (unsigned z = 0; z < planes; ++z) {
        ASSERT_EQ(std::memcmp(volume->GetBufferPointer() + std::size_t{z} * side * side,
                              slice->GetBufferPointer(), std::size_t{side} * side),
                  0)
            << "plane " << z;
      }
    }
    fs::remove_all(path("out"));
  }
}

// Slices of 40000 x 40000 pixels, past what NIfTI-1 holds a side, and
// larger than a slab: NIfTI-2 read back by nibabel and NRRD by teem, voxel
// for voxel, each plane its own.
TEST_F(LargeVolume, SlicesOf40000SquarePixelsReadBackOutsideItk) {
  constexpr unsigned side = 40000;
  constexpr unsigned planes = 2;
  // The slices, one output at a time, and a plane that teem cuts out; the
  // run holds two planes, nibabel the volume and the expected plane.
  if (const std::string lacks = lacksRoomFor(std::uint64_t{side} * side * planes); !lacks.empty()) {
    GTEST_SKIP() << lacks;
  }
  // (7 x + 13 y + 101 z) mod 256, which the check below computes again.
  for (unsigned z = 0; z < planes; ++z) {
    auto slice = SliceImage::New();
    slice->SetRegions(SliceImage::SizeType{{side, side}});
    slice->Allocate();
    std::uint8_t* pixel = slice->GetBufferPointer();
    for (std::uint64_t y = 0; y < side; ++y) {
      for (std::uint64_t x = 0; x < side; ++x) {
        *pixel++ = static_cast<std::uint8_t>(7 * x + 13 * y + 101 * z);
      }
    }
    writeImage(slice.GetPointer(), path("s" + std::to_string(z + 1) + ".mha"));
  }
  // In 8 bits, which wrap as the pixels did: the plane is as large as the slice.
  const std::string expected = "(numpy.uint8(numpy.arange(" + std::to_string(side) +
                               ") * 7 % 256)[None, :] + " + "numpy.uint8(numpy.arange(" +
                               std::to_string(side) + ") * 13 % 256)[:, None] + " +
                               "numpy.uint8(101 * z % 256))";
  for (const std::string name : {"v.nii", "v.nii.gz", "v.nrrd"}) {
    SCOPED_TRACE(name);
    const ToolRun run =
        runTool({"--quiet", path("s%d.mha"), "1", std::to_string(planes), path(name)}, 900);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::string check;
    if (name == "v.nrrd") {
      // teem cuts each plane out; its raw data follows the header's blank line.
      for (unsigned z = 0; z < planes; ++z) {
        const std::string plane = path("plane" + std::to_string(z) + ".nrrd");
        ASSERT_EQ(std::system(("teem-unu slice -a 2 -p " + std::to_string(z) + " -i '" +
                               path(name) + "' -o '" + plane + "'")
                                  .c_str()),
                  0);
      }
      check = "import numpy\nfor z in range(" + std::to_string(planes) +
              "):\n"
              "    data = open('" +
              path("plane") + "%d.nrrd' % z, 'rb').read()\n" +
              "    plane = numpy.frombuffer(data[data.index(b'\\n\\n') + 2:], numpy.uint8)\n" +
              "    assert (plane.reshape(" + std::to_string(side) + ", " + std::to_string(side) +
              ") == " + expected + ").all(), z\n";
    } else {
      EXPECT_NE(run.err.find("it is written as NIfTI-2"), std::string::npos) << run.err;
      check = "import nibabel, numpy\nimage = nibabel.load('" + path(name) +
              "')\nassert image.header.sizeof_hdr == 540\n"
              "assert image.shape == (" +
              std::to_string(side) + ", " + std::to_string(side) + ", " + std::to_string(planes) +
              ")\n"
              "volume = numpy.asarray(image.dataobj)\n"
              "for z in range(" +
              std::to_string(planes) + "):\n    assert (volume[:, :, z].T == " + expected +
              ").all(), z\n";
    }
    std::ofstream(path("check.py")) << check;
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + path("check.py") + "'").c_str()), 0);
    fs::remove(path(name));
    for (unsigned z = 0; z < planes; ++z) {
      fs::remove(path("plane" + std::to_string(z) + ".nrrd"));
    }
  }
}

} // namespace
