#include "slice_fixtures.h"
#include "tool_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int nobody = 65534;

// Every output name and the companion files its handler writes beside it.
const struct Output {
  const char* name;
  std::vector<std::string> companions;
} outputs[] = {
    {"v.mha", {}},        {"v.mhd", {"v.raw"}}, {"v.nii", {}},  {"v.nii.gz", {}},
    {"v.hdr", {"v.img"}}, {"v.img", {"v.hdr"}}, {"v.nrrd", {}}, {"v.nhdr", {"v.raw"}},
    {"v.vtk", {}},        {"v.dcm", {}},        {"v.tif", {}},  {"v.lsm", {}},
    {"v.gipl", {}},       {"v.gipl.gz", {}},    {"v.pic", {}},  {"v.spr", {"v.sdt"}},
    {"v.h5", {}},         {"v.png", {}},
};

// Pixels that no codec can squeeze, so that a full disk stays full.
SliceImage::Pointer noiseSlice(unsigned width, unsigned height, std::uint32_t seed) {
  const auto slice = SliceImage::New();
  slice->SetRegions(SliceImage::SizeType{{width, height}});
  slice->Allocate();
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    slice->GetBufferPointer()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return slice;
}

class SafeOutput : public ScratchTest {
protected:
  void writeNoiseSeries(const std::string& suffix, unsigned count, unsigned side) {
    for (unsigned i = 1; i <= count; ++i) {
      writeImage(noiseSlice(side, side, i).GetPointer(), path(sliceName(i, suffix)));
    }
  }

  // Puts an earlier output and its companions in `folder`.
  static void placeEarlier(const std::string& folder, const Output& output) {
    std::ofstream(folder + "/" + output.name) << "earlier " << output.name;
    for (const std::string& companion : output.companions) {
      std::ofstream(folder + "/" + companion) << "earlier " << companion;
    }
  }

  static void expectEarlierIntact(const std::string& folder, const Output& output) {
    std::vector<std::string> names = output.companions;
    names.emplace_back(output.name);
    for (const std::string& name : names) {
      EXPECT_TRUE(fileContents(folder + "/" + name) == "earlier " + name) << name << " changed";
    }
  }

  // The names in `folder` besides those of `output`: a staging folder left
  // behind, or a file that should not be there.
  static std::vector<std::string> strays(const std::string& folder, const Output& output) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      bool known = name == output.name;
      for (const std::string& companion : output.companions) {
        known = known || name == companion;
      }
      if (!known) {
        names.push_back(name);
      }
    }
    return names;
  }
};

// A replaced output and its companions are the new ones, with the earlier
// file's permissions, and nothing else is left in the folder.
TEST_F(SafeOutput, ReplacesAnEarlierOutputAndItsCompanions) {
  const auto slices = writeSeries(".png", 3);
  fs::create_directory(path("out"));
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.name);
    placeEarlier(path("out"), output);
    ::chmod(path("out/" + std::string(output.name)).c_str(), 0640);
    const ToolRun run =
        runTool({path("s%03d.png"), "1", "3", path("out/" + std::string(output.name))});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(fs::status(path("out/" + std::string(output.name))).permissions() & fs::perms::all,
              fs::perms(0640));
    EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
    const auto volume = readImage(path("out/" + std::string(output.name)));
    expectPlanes(volume, endsWith(output.name, ".png") ? std::vector<SliceImage::Pointer>{slices[0]}
                                                       : slices);
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
  }
}

// The output is staged until it is complete, so it may replace one of its
// own slices.
TEST_F(SafeOutput, OutputMayReplaceOneOfTheSlices) {
  const auto slices = writeSeries(".mha", 3);
  const ToolRun run = runTool({path("s%03d.mha"), "1", "3", path("s002.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  expectPlanes(readImage(path("s002.mha")), slices);
}

// Outputs that take the volume in slabs hold the bytes of a whole-volume
// write, and a slice that fails late, after slabs were written, leaves the
// earlier output as it was.
TEST_F(SafeOutput, StreamedOutputsAreWholeAndFailWhole) {
  constexpr unsigned side = 2048;
  constexpr unsigned count = 10; // 40 MiB: two slabs
  std::vector<SliceImage::Pointer> slices;
  for (unsigned i = 1; i <= count; ++i) {
    slices.push_back(noiseSlice(side, side, i));
    writeImage(slices.back().GetPointer(), path(sliceName(i, ".mha")));
  }
  // The same volume, written by ITK in one piece.
  const auto wholeVolume = VolumeImage::New();
  wholeVolume->SetRegions(VolumeImage::SizeType{{side, side, count}});
  wholeVolume->Allocate();
  for (unsigned z = 0; z < count; ++z) {
    std::copy_n(slices[z]->GetBufferPointer(), side * side,
                wholeVolume->GetBufferPointer() + std::size_t{z} * side * side);
  }
  for (const std::string suffix : {".mha", ".vtk", ".h5"}) {
    SCOPED_TRACE(suffix);
    const ToolRun run =
        runTool({path("s%03d.mha"), "1", std::to_string(count), path("v" + suffix)});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectPlanes(readImage(path("v" + suffix)), slices);
    if (suffix != ".h5") { // HDF5 stamps its objects with the time
      writeImage(wholeVolume.GetPointer(), path("whole" + suffix));
      EXPECT_TRUE(fileContents(path("v" + suffix)) == fileContents(path("whole" + suffix)));
    }
  }
  std::filesystem::resize_file(path(sliceName(count, ".mha")), 1000);
  for (const std::string suffix : {".mha", ".vtk", ".h5", ".tif"}) {
    SCOPED_TRACE(suffix);
    const Output output = {"late", {}};
    std::ofstream(path("late" + suffix)) << "earlier late";
    const ToolRun run =
        runTool({path("s%03d.mha"), "1", std::to_string(count), path("late" + suffix)});
    expectFailureReport(run);
    EXPECT_NE(run.err.find(path(sliceName(count, ".mha"))), std::string::npos) << run.err;
    EXPECT_EQ(fileContents(path("late" + suffix)), "earlier late");
  }
}

// On a file system that fills up, every output fails with the report and
// leaves the earlier output and its companions as they were.
TEST_F(SafeOutput, FullDiskLeavesTheEarlierOutput) {
  writeNoiseSeries(".mha", 16, 256); // a volume of 1 MiB
  const std::string disk = path("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the full-disk cases need root in a mount namespace that allows it";
  }
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.name);
    placeEarlier(disk, output);
    const ToolRun run = runTool({path("s%03d.mha"), "1", "16", disk + "/" + output.name});
    EXPECT_EQ(run.exitStatus, 1) << run.err.substr(0, 800);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, listing(1, 16, ".mha"));
    EXPECT_TRUE(run.err.find("ExceptionObject caught !") != std::string::npos ||
                run.err.find("lamello: ") != std::string::npos)
        << run.err.substr(0, 800);
    expectEarlierIntact(disk, output);
    EXPECT_EQ(strays(disk, output), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(disk)) {
      fs::remove_all(entry.path());
    }
  }
  ::umount(disk.c_str());
}

// Without write permission on the folder or on the earlier file, the run
// fails and the earlier output stays. Root may write anywhere, so the tool
// runs as nobody then.
TEST_F(SafeOutput, NoWritePermissionLeavesTheEarlierOutput) {
  writeSeries(".png", 3);
  ::chmod(path("").c_str(), 0755);
  const Output output = {"v.mhd", {"v.raw"}};
  const struct {
    const char* what;
    fs::perms folder;
    fs::perms file;
  } cases[] = {
      {"read-only folder", fs::perms(0555), fs::perms(0644)},
      {"read-only file", fs::perms(0777), fs::perms(0444)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = path(c.what);
    fs::create_directory(folder);
    placeEarlier(folder, output);
    fs::permissions(folder + "/v.mhd", c.file);
    fs::permissions(folder, c.folder);
    RunningTool tool({path("s%03d.png"), "1", "3", folder + "/v.mhd"}, nobody);
    const ToolRun run = tool.wait();
    expectFailureReport(run);
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    fs::permissions(folder, fs::perms(0755));
    expectEarlierIntact(folder, output);
    EXPECT_EQ(strays(folder, output), std::vector<std::string>{});
  }
}

// A run stopped while it writes leaves the earlier output: terminated, it
// reports and removes its staging folder; killed, only that folder remains.
TEST_F(SafeOutput, StoppedWhileWritingLeavesTheEarlierOutput) {
  writeNoiseSeries(".mha", 128, 512); // 32 MiB of noise to compress
  const Output output = {"v.nii.gz", {}};
  for (const int stop : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGKILL");
    fs::create_directory(path("out"));
    placeEarlier(path("out"), output);
    RunningTool tool({path("s%03d.mha"), "1", "128", path("out/v.nii.gz")});
    // Writing has begun once the staged output exists.
    bool writing = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(path("out"))) {
        writing = writing || (entry.is_directory() && fs::exists(entry.path() / "v.nii.gz"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(writing);
    tool.signal(stop);
    const ToolRun run = tool.wait();
    expectEarlierIntact(path("out"), output);
    if (stop == SIGTERM) {
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_NE(run.err.find("lamello: terminated (SIGTERM)"), std::string::npos) << run.err;
      EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
    } else {
      EXPECT_EQ(run.signal, SIGKILL);
    }
    fs::remove_all(path("out"));
  }
}

} // namespace
