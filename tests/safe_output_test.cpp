#include "output_fixtures.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int nobody = 65534;

class SafeOutput : public ScratchTest {
protected:
  void writeNoiseSeries(const std::string& suffix, unsigned count, unsigned side) {
    for (unsigned i = 1; i <= count; ++i) {
      writeImage(noiseSlice(side, side, i).GetPointer(), path(sliceName(i, suffix)));
    }
  }
};

// A replaced output and its companions are the new ones, with the earlier
// file's permissions, and nothing else is left in the folder.
TEST_F(SafeOutput, ReplacesAnEarlierOutputAndItsCompanions) {
  const auto slices = writeSeries(".png", 3);
  fs::create_directory(path("out"));
  for (const Output& output : everyOutput) {
    SCOPED_TRACE(output.name);
    placeEarlier(path("out"), output);
    ::chmod(path("out/" + output.name).c_str(), 0640);
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("out/" + output.name)});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
    if (endsWith(output.name, ".ome.zarr")) {
      // A folder, which the library does not read: its own tests read it.
      EXPECT_TRUE(fs::is_regular_file(path("out/" + output.name + "/.zgroup")));
      fs::remove_all(path("out"));
      fs::create_directory(path("out"));
      continue;
    }
    EXPECT_EQ(fs::status(path("out/" + output.name)).permissions() & fs::perms::all,
              fs::perms(0640));
    const auto volume = readImage(path("out/" + output.name));
    expectPlanes(volume, endsWith(output.name, ".png") ? std::vector<SliceImage::Pointer>{slices[0]}
                                                       : slices);
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
  }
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
  for (const std::string suffix : {".mha", ".vtk", ".h5", ".tif", ".lsm", ".nii", ".nii.gz", ".hdr",
                                   ".nrrd", ".nhdr", ".gipl", ".gipl.gz", ".pic", ".spr"}) {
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
  for (const Output& output : everyOutput) {
    SCOPED_TRACE(output.name);
    placeEarlier(disk, output);
    // A bare output name, reported as it was given.
    RunOptions inDisk;
    inDisk.workingDirectory = disk;
    const ToolRun run = runTool({path("s%03d.mha"), "1", "16", output.name}, inDisk);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, listing(1, 16, ".mha"));
    // After the codecs' own messages, if any.
    const std::string report =
        run.err.substr(std::min(run.err.size(), run.err.find("ExceptionObject caught !\n\nitk::")));
    EXPECT_NE(report, "") << run.err;
    // The output, or the companion that could not be written.
    EXPECT_TRUE(std::any_of(output.companions.begin(), output.companions.end(),
                            [&](const std::string& name) {
                              return report.find(name) != std::string::npos;
                            }) ||
                report.find(output.name) != std::string::npos)
        << report;
    EXPECT_EQ(report.find("./"), std::string::npos) << report;
    EXPECT_NE(report.find("No space left on device"), std::string::npos) << report;
    expectEarlierIntact(disk, output);
    EXPECT_EQ(strays(disk, output), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(disk)) {
      fs::remove_all(entry.path());
    }
  }
  ::umount(disk.c_str());
}

// A file size limit (a batch system's, say) fails every output as what it
// is, whoever wrote the byte past it: the library's writer, teem's header
// writer, or lamello's own. The earlier output stays.
TEST_F(SafeOutput, AFileSizeLimitIsTold) {
  writeNoiseSeries(".mha", 16, 256); // a volume of 1 MiB
  fs::create_directory(path("out"));
  for (const Output& output : everyOutput) {
    SCOPED_TRACE(output.name);
    placeEarlier(path("out"), output);
    RunOptions limited;
    limited.program = "/bin/sh";
    const ToolRun run = runTool({"-c", "ulimit -f 16; exec \"$0\" \"$@\"", toolPath(),
                                 path("s%03d.mha"), "1", "16", path("out/" + output.name)},
                                limited);
    EXPECT_EQ(run.exitStatus, 1);
    const std::string report =
        run.err.substr(std::min(run.err.size(), run.err.find("ExceptionObject caught !\n\nitk::")));
    EXPECT_NE(report.find("File too large"), std::string::npos) << run.err;
    EXPECT_EQ(report.find("teem"), std::string::npos) << report;
    EXPECT_EQ(report.find("MetaIO"), std::string::npos) << report;
    EXPECT_EQ(report.find("libtiff"), std::string::npos) << report;
    expectEarlierIntact(path("out"), output);
    EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
  }
}

// Without write permission on the folder or on the earlier file, the run
// fails and the earlier output stays. Root may write anywhere, so the tool
// runs as nobody then.
TEST_F(SafeOutput, NoWritePermissionLeavesTheEarlierOutput) {
  writeSeries(".png", 3);
  ::chmod(path("").c_str(), 0755);
  // A copy that nobody can run wherever the build folder is.
  const std::string program = path("lamello");
  fs::copy_file(toolPath(), program);
  fs::permissions(program, fs::perms(0755));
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
    RunOptions asNobody;
    asNobody.uid = nobody;
    asNobody.program = program;
    RunningTool tool({path("s%03d.png"), "1", "3", folder + "/v.mhd"}, asNobody);
    const ToolRun run = tool.wait();
    expectFailureReport(run);
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    fs::permissions(folder, fs::perms(0755));
    expectEarlierIntact(folder, output);
    EXPECT_EQ(strays(folder, output), std::vector<std::string>{});
  }
}

// A FIFO or a device at the output name is written in place, as the library
// writes a file, and stays what it was; a write it refuses fails the run.
TEST_F(SafeOutput, FifoAndDeviceOutputsAreWrittenInPlace) {
  writeSeries(".png", 3);
  ASSERT_EQ(runTool({path("s%03d.png"), "1", "3", path("regular.mha")}).exitStatus, 0);
  ASSERT_EQ(::mkfifo(path("fifo.mha").c_str(), 0644), 0);
  // Read here, not on a thread: the tests fork the tool, and a forking
  // process under ThreadSanitizer must not have other threads.
  const int fifo = ::open(path("fifo.mha").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  RunningTool tool({path("s%03d.png"), "1", "3", path("fifo.mha")});
  std::string received;
  for (char buffer[1 << 16];;) {
    struct pollfd ready = {fifo, POLLIN, 0};
    if (::poll(&ready, 1, 60 * 1000) <= 0) {
      break;
    }
    const ssize_t length = ::read(fifo, buffer, sizeof buffer);
    if (length > 0) {
      received.append(buffer, static_cast<std::size_t>(length));
    } else if (length == 0 || errno != EAGAIN) {
      break; // the writer has closed it
    }
  }
  ::close(fifo);
  const ToolRun run = tool.wait();
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(received == fileContents(path("regular.mha")));
  EXPECT_TRUE(fs::is_fifo(path("fifo.mha")));

  fs::create_symlink("/dev/null", path("null.nrrd"));
  EXPECT_EQ(runTool({path("s%03d.png"), "1", "3", path("null.nrrd")}).exitStatus, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(path("null.nrrd")));

  fs::create_symlink("/dev/full", path("full.nrrd"));
  const ToolRun full = runTool({path("s%03d.png"), "1", "3", path("full.nrrd")});
  expectFailureReport(full);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  for (const std::string& name : strays(path(""), {"full.nrrd", {}})) {
    EXPECT_NE(name.rfind(".lamello", 0), 0u) << name;
  }
}

// A symbolic link at the output name stays a link: the volume goes to its
// target, which a dangling link gets created.
TEST_F(SafeOutput, LinksAreWrittenThrough) {
  const auto slices = writeSeries(".png", 3);
  fs::create_directory(path("data"));
  fs::create_symlink("data/target.nrrd", path("dangling.nrrd"));
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("dangling.nrrd")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(path("dangling.nrrd")));
  expectPlanes(readImage(path("data/target.nrrd")), slices);
  EXPECT_EQ(strays(path("data"), {"target.nrrd", {}}), std::vector<std::string>{});

  // The format is the one the name given selects, as the library's writer
  // chooses it.
  fs::create_symlink("store.bin", path("link.nrrd"));
  ASSERT_EQ(runTool({path("s%03d.png"), "1", "3", path("link.nrrd")}).exitStatus, 0);
  EXPECT_TRUE(fs::is_symlink(path("link.nrrd")));
  EXPECT_EQ(fileContents(path("store.bin")).rfind("NRRD0004\n", 0), 0u);
  expectPlanes(readImage(path("link.nrrd")), slices);
}

// An output that leads to the process's standard output is written there,
// in place and whole, through a pipe too.
TEST_F(SafeOutput, StandardOutputIsWrittenInPlace) {
  writeSeries(".png", 3);
  ASSERT_EQ(runTool({path("s%03d.png"), "1", "3", path("regular.nrrd")}).exitStatus, 0);
  for (const char* device : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(device);
    fs::remove(path("out.nrrd"));
    fs::create_symlink(device, path("out.nrrd"));
    RunOptions piped;
    piped.program = "/bin/sh";
    fs::create_directories(path("tmp"));
    piped.environment = {"TMPDIR=" + path("tmp")};
    const ToolRun run = runTool({"-c", "\"$0\" \"$@\" | cat > '" + path("piped") + "'", toolPath(),
                                 path("s%03d.png"), "1", "3", path("out.nrrd")},
                                piped);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(fileContents(path("piped")) ==
                listing(1, 3, ".png") + fileContents(path("regular.nrrd")));
    EXPECT_TRUE(fs::is_symlink(path("out.nrrd")));
    // The slices, regular.nrrd, piped and tmp, which the run's scratch
    // folder has left.
    EXPECT_EQ(strays(path(""), {"out.nrrd", {}}).size(), 6u);
    EXPECT_TRUE(fs::is_empty(path("tmp")));
  }
}

// In a sticky world-writable folder, a link planted by another user is not
// followed, as the kernel's protected_symlinks rule would not follow it.
TEST_F(SafeOutput, PlantedLinkInAStickyFolderIsRefused) {
  writeSeries(".png", 3);
  const std::string sticky = path("shared");
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms(01777));
  std::ofstream(path("victim.mha")) << "earlier victim.mha";
  fs::create_symlink(path("victim.mha"), sticky + "/v.mha");
  if (::lchown((sticky + "/v.mha").c_str(), nobody, nobody) != 0) {
    GTEST_SKIP() << "cannot give the link to another user here (" << std::strerror(errno)
                 << "); the case needs root";
  }
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", sticky + "/v.mha"});
  expectFailureReport(run);
  EXPECT_NE(run.err.find("sticky world-writable"), std::string::npos) << run.err;
  EXPECT_EQ(fileContents(path("victim.mha")), "earlier victim.mha");
  EXPECT_TRUE(fs::is_symlink(sticky + "/v.mha"));
  EXPECT_EQ(strays(sticky, {"v.mha", {}}), std::vector<std::string>{});
}

} // namespace
