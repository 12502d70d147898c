#include "slice_fixtures.h"
#include "tool_run.h"

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The limits a batch system or a shell sets on a run: it ends in a report
// or succeeds, never in a crash line or a failure without a cause.
class ProcessLimits : public ScratchTest {
protected:
  // lamello started by prlimit with `limit`, as `uid` where given.
  ToolRun runLimited(const std::string& limit, std::vector<std::string> arguments, int uid = -1) {
    RunOptions options;
    options.program = "/usr/bin/prlimit";
    options.uid = uid;
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer needs a thread of its own at exit, which a process limit
    // may not leave it.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=67:"
                           "verify_asan_link_order=0"};
#endif
    arguments.insert(arguments.begin(), {limit, program_});
    return runTool(arguments, options);
  }

  void SetUp() override {
    ScratchTest::SetUp();
    // A copy, with its plugins, that another user can run wherever the
    // build folder is.
    ::chmod(path("").c_str(), 0755);
    program_ = path("bin/lamello");
    fs::create_directories(path("bin"));
    fs::create_directories(path("lib"));
    fs::copy_file(toolPath(), program_);
    fs::copy(fs::path(toolPath()).parent_path().parent_path() / "lib/lamello", path("lib/lamello"));
  }

  static void expectNoCrash(const ToolRun& run) {
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << run.exitStatus;
    for (const char* crash : {"crashed", "without a reported cause"}) {
      EXPECT_EQ(run.err.find(crash), std::string::npos) << run.err;
    }
  }

  std::string program_;
};

// Threads that cannot start leave the work to those that did, down to the
// main thread alone. The limit holds for users other than root.
TEST_F(ProcessLimits, ThreadsThatCannotStartLeaveTheWorkToFewer) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the process limit does not bind root, and only root can run as nobody";
  }
  const auto slices = writeSeries(".png", 40);
  fs::create_directory(path("out"));
  fs::permissions(path("out"), fs::perms(0777));
  for (const char* output : {"v.nii.gz", "v.nrrd", "v.tif", "v.h5"}) {
    SCOPED_TRACE(output);
    const ToolRun run =
        runLimited("--nproc=1", {path("s%03d.png"), "1", "40", path("out/") + output}, 65534);
    expectNoCrash(run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectPlanes(readImage(path("out/") + output), slices);
  }
}

// Under an address-space limit the run succeeds or says that memory ran
// out.
TEST_F(ProcessLimits, AnAddressSpaceLimitIsToldOrMet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address-space limit";
#endif
  const auto slices = writeSeries(".png", 4);
  for (unsigned i = 1; i <= 200; ++i) {
    writeImage(makeSlice(256, 256, i).GetPointer(), path(sliceName(i, ".png")));
  }
  for (const int mebibytes : {32, 40, 48, 64, 80, 96, 110, 128}) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    const ToolRun run = runLimited("--as=" + std::to_string(mebibytes << 20),
                                   {path("s%03d.png"), "1", "200", path("v.nrrd")});
    expectNoCrash(run);
    if (run.exitStatus == 1) {
      EXPECT_NE(run.err.find("the process's memory is limited to " + std::to_string(mebibytes) +
                             " MiB (RLIMIT_AS)"),
                std::string::npos)
          << run.err;
    }
  }
  const ToolRun run = runLimited("--as=" + std::to_string(96 << 20),
                                 {path("s%03d.png"), "1", "200", path("v.nrrd")});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // A failure far from the limit does not name it.
  std::string damaged = fileContents(path("s002.png"));
  damaged[29] = static_cast<char>(damaged[29] ^ 0xff); // IHDR's CRC
  writeBytes(path("s002.png"), damaged);
  const ToolRun far = runLimited("--as=" + std::to_string(4096ull << 20),
                                 {path("s%03d.png"), "1", "3", path("v.nrrd")});
  expectFailureReport(far);
  EXPECT_NE(far.err.find(path("s002.png")), std::string::npos) << far.err;
  EXPECT_EQ(far.err.find("memory is limited"), std::string::npos) << far.err;
}

// A slice's file is open only while it is read: a series of every format,
// and one file named over and over, runs under a hard limit of 64 open files
// at 1 thread and at 8, however many slices a slab holds.
TEST_F(ProcessLimits, DescriptorsStayFlatInTheSliceCount) {
  for (const char* suffix :
       {".jpg", ".dcm", ".bmp", ".lsm", ".png", ".tif", ".vtk", ".spr", ".pic", ".mha", ".nii",
        ".nrrd", ".gipl", ".h5", ".mhd", ".nii.gz", ".gipl.gz"}) {
    SCOPED_TRACE(suffix);
    writeSeries(suffix, 100);
    // Each read as a run without the limit reads it (JPEG is lossy).
    for (const std::string& slices :
         {path(std::string("s%03d") + suffix), path(sliceName(7, suffix))}) {
      const std::vector<std::string> arguments = {"--quiet", "--threads=8", slices, "1", "60"};
      std::vector<std::string> unlimited = arguments;
      unlimited.push_back(path("free.nrrd"));
      ASSERT_EQ(runTool(unlimited).exitStatus, 0);
      std::vector<std::string> limited = arguments;
      limited.push_back(path("v.nrrd"));
      const ToolRun run = runLimited("--nofile=64", limited);
      ASSERT_EQ(run.exitStatus, 0) << slices << "\n" << run.err;
      EXPECT_EQ(run.err, "") << slices;
      EXPECT_TRUE(fileContents(path("v.nrrd")) == fileContents(path("free.nrrd"))) << slices;
    }
  }
}

// Below what a run needs, the report says so: a plugin that cannot be loaded
// for lack of descriptors in one line, not as a handler that takes no file.
TEST_F(ProcessLimits, ADescriptorLimitTooLowIsTold) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "where ITK's reader cannot open a slice, its message stream trips "
                  "UndefinedBehaviorSanitizer's check of libstdc++'s stream types";
#endif
  writeSeries(".tif", 60);
  for (const int limit : {6, 7, 8, 10, 12}) {
    SCOPED_TRACE(limit);
    const ToolRun run = runLimited("--nofile=" + std::to_string(limit),
                                   {"--quiet", path("s%03d.tif"), "1", "60", path("v.nrrd")});
    expectNoCrash(run);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("Too many open files"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("takes no file"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("TIFFOpen"), std::string::npos) << run.err;
    if (run.err.find("cannot load its") != std::string::npos) {
      expectOneLineReport(run, "cannot load its GDCMImageIO: cannot open ");
      EXPECT_NE(run.err.find("(this process may open " + std::to_string(limit) + ")"),
                std::string::npos)
          << run.err;
    }
    EXPECT_FALSE(fs::exists(path("v.nrrd")));
  }
}

} // namespace
