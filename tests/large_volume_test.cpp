#include "output_fixtures.h"
#include "slice_fixtures.h"
#include "tool_run.h"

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

using LargeVolume = ScratchTest;

// Linux writes at most 2,147,479,552 bytes in one call; the DICOM writer
// hands it more at once, and so did the others here before they wrote in
// slabs. A volume just past 2 GiB is written and read back whole.
TEST_F(LargeVolume, OutputsPast2GiBReadBack) {
  constexpr unsigned side = 2048;
  constexpr unsigned planes = 513; // 2,151,677,952 bytes
  const std::uint64_t volumeBytes = std::uint64_t{side} * side * planes;
  const std::uint64_t disk = fs::space(path("")).available;
  // The DICOM writer holds three copies of the volume, and reading it back two.
  if (disk < 3 * volumeBytes || availableMemory() < 4 * volumeBytes) {
    GTEST_SKIP() << "needs " << 3 * volumeBytes / gib << " GiB of free disk and "
                 << 4 * volumeBytes / gib << " GiB of free memory; has " << disk / gib << " and "
                 << availableMemory() / gib;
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

} // namespace
