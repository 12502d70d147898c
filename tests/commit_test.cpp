#include "output_fixtures.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The commit puts the companion in place first, then the named file; each
// is one rename, or two where the file system cannot exchange names.
class Commit : public ScratchTest {
protected:
  void SetUp() override {
    ScratchTest::SetUp();
    slices_ = writeSeries(".png", 3);
    fs::create_directory(path("out"));
  }

  ToolRun stack(const Output& output, std::vector<std::string> environment = {}) {
    RunOptions options;
    options.environment = std::move(environment);
    options.environment.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM_PATH);
    return runTool({path("s%03d.png"), "1", "3", path("out/" + output.name)}, options);
  }

  // A run that needs no recovery of its own: it finds what a killed run left
  // in the folder and undoes it.
  void cleanRunBeside() {
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("out/other.mha")});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    fs::remove(path("out/other.mha"));
  }

  void expectNewPair(const Output& output) {
    expectPlanes(readImage(path("out/" + output.name)), slices_);
  }

  void reset() {
    fs::remove_all(path("out"));
    fs::create_directory(path("out"));
  }

  std::vector<SliceImage::Pointer> slices_;
};

// A failed step undoes the steps before it: the earlier pair stays exactly.
TEST_F(Commit, AFailedStepLeavesTheEarlierPair) {
  for (const bool exchange : {true, false}) {
    for (const Output& output : pairedOutputs) {
      for (const int step : {1, 2, 3}) {
        if (exchange && step == 3) {
          continue;
        }
        SCOPED_TRACE(output.name + (exchange ? "" : " without exchange") + ", step " +
                     std::to_string(step));
        placeEarlier(path("out"), output);
        std::vector<std::string> environment = {
            "LAMELLO_TEST_FAULT=before:" + std::to_string(step) + ":fail"};
        if (!exchange) {
          environment.emplace_back("LAMELLO_TEST_NO_EXCHANGE=1");
        }
        const ToolRun run = stack(output, environment);
        expectFailureReport(run);
        EXPECT_NE(run.err.find("Input/output error"), std::string::npos) << run.err;
        expectEarlierIntact(path("out"), output);
        EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
        reset();
      }
    }
  }
}

// Killed before, between or after the steps, a run leaves its staging
// folder; the next run into the folder undoes the commit and removes it.
TEST_F(Commit, AKilledCommitIsUndoneByTheNextRun) {
  for (const bool exchange : {true, false}) {
    for (const Output& output : pairedOutputs) {
      for (const std::string fault : {"before:1", "after:1", "before:2", "after:2", "after:3"}) {
        SCOPED_TRACE(output.name + (exchange ? "" : " without exchange") + ", " + fault);
        placeEarlier(path("out"), output);
        std::vector<std::string> environment = {"LAMELLO_TEST_FAULT=" + fault + ":kill"};
        if (!exchange) {
          environment.emplace_back("LAMELLO_TEST_NO_EXCHANGE=1");
        }
        const ToolRun killed = stack(output, environment);
        EXPECT_EQ(killed.signal, SIGKILL);
        if (exchange && fault == "after:3") {
          // Past both steps the commit is decided: the third rename moves
          // the staging folder away to remove it. The new pair stays.
          cleanRunBeside();
          expectNewPair(output);
          EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
          reset();
          continue;
        }
        EXPECT_EQ(strays(path("out"), output).size(), 1u);
        cleanRunBeside();
        expectEarlierIntact(path("out"), output);
        EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
        reset();
      }
    }
  }
}

// A stop signal during the commit waits for it: before the last step the
// commit is undone, after it the output stays, and the line says which.
TEST_F(Commit, AStopSignalWaitsForTheCommit) {
  const Output output = {"v.mhd", {"v.raw"}};
  for (const std::string fault : {"after:1", "after:2"}) {
    SCOPED_TRACE(fault);
    placeEarlier(path("out"), output);
    const ToolRun run = stack(output, {"LAMELLO_TEST_FAULT=" + fault + ":term"});
    const bool written = fault == "after:2";
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, std::string("lamello: terminated (SIGTERM); the output was ") +
                           (written ? "written" : "not written") + "\n");
    if (written) {
      expectNewPair(output);
    } else {
      expectEarlierIntact(path("out"), output);
    }
    EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
    reset();
  }
}

// Two runs writing one pair at once take turns: both succeed, and the pair
// is one run's, whole. Their volumes differ in size, so a mixed pair shows.
TEST_F(Commit, TwoRunsAtOnceLeaveOneRunsPair) {
  const auto longer = writeSeries(".mha", 4);
  for (const Output& output : pairedOutputs) {
    SCOPED_TRACE(output.name);
    for (int round = 0; round < 25; ++round) {
      const std::string target = path("out/" + output.name);
      RunningTool first({path("s%03d.png"), "1", "3", target});
      RunningTool second({path("s%03d.mha"), "1", "4", target});
      const ToolRun a = first.wait();
      const ToolRun b = second.wait();
      ASSERT_EQ(a.exitStatus, 0) << a.err;
      ASSERT_EQ(b.exitStatus, 0) << b.err;
      const auto volume = readImage(target);
      const auto planes = volume->GetLargestPossibleRegion().GetSize(2);
      ASSERT_TRUE(planes == 3 || planes == 4) << planes;
      const std::size_t dataBytes = 9 * 6 * planes;
      const std::string data = output.companions[0] == "v.hdr" ? output.name : output.companions[0];
      ASSERT_EQ(fs::file_size(path("out/" + data)), dataBytes) << "round " << round;
      expectPlanes(volume, planes == 3 ? slices_ : longer);
      ASSERT_EQ(strays(path("out"), output), std::vector<std::string>{});
    }
    reset();
  }
}

// A failed sync of the output's folder, once the files are in place, is told
// as it is: the output was replaced, its durability is not assured.
TEST_F(Commit, AFailedFolderSyncIsToldAsItIs) {
  const Output output = {"v.mhd", {"v.raw"}};
  placeEarlier(path("out"), output);
  const ToolRun run = stack(output, {"LAMELLO_TEST_FOLDER_SYNC_FAILS=1"});
  expectOneLineReport(run, path("out/v.mhd") + " was replaced, but syncing " + path("out") +
                               " failed: Input/output error; its durability is not assured");
  expectNewPair(output);
  EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
}

// A run killed while it writes leaves its staging folder; the next run into
// the folder removes it, so that killed runs never pile up.
TEST_F(Commit, StagingFoldersOfKilledRunsGoWithTheNextRun) {
  for (unsigned i = 1; i <= 64; ++i) { // 16 MiB of noise to compress
    writeImage(noiseSlice(512, 512, i).GetPointer(), path(sliceName(i, ".mha")));
  }
  const Output output = {"v.nii.gz", {}};
  placeEarlier(path("out"), output);
  for (int kill = 0; kill < 5; ++kill) {
    RunningTool tool({path("s%03d.mha"), "1", "64", path("out/v.nii.gz")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stagingIn(path("out"), output.name).writing &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tool.signal(SIGKILL);
    EXPECT_EQ(tool.wait().signal, SIGKILL);
    EXPECT_EQ(strays(path("out"), output).size(), 1u);
  }
  cleanRunBeside();
  expectEarlierIntact(path("out"), output);
  EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
}

} // namespace

namespace {

// A staging folder left by some run in `folder`, with lamello's marker
// unless `marked` is false, and the given journal.
void plantStaging(const std::string& folder, const std::string& journal, bool marked = true) {
  const std::string staging = folder + "/.lamello-staging-planted";
  fs::create_directories(staging + "/files");
  fs::create_directories(staging + "/earlier");
  if (marked) {
    writeBytes(staging + "/marker", "lamello staging folder\n");
  }
  writeBytes(staging + "/journal", journal);
}

ino_t inodeOf(const std::string& fileName) {
  struct stat status {};
  EXPECT_EQ(::lstat(fileName.c_str(), &status), 0);
  return status.st_ino;
}

// The journal's words for a file: inode, birth time, modification time and
// size, as statx gives them.
std::string identityWords(const std::string& fileName) {
  struct statx status {};
  EXPECT_EQ(::statx(AT_FDCWD, fileName.c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_INO | STATX_MTIME | STATX_SIZE | STATX_BTIME, &status),
            0);
  const auto ns = [](const struct statx_timestamp& t) {
    return std::to_string(std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec);
  };
  return std::to_string(status.stx_ino) + " " +
         ((status.stx_mask & STATX_BTIME) != 0 ? ns(status.stx_btime) : "0") + " " +
         ns(status.stx_mtime) + " " + std::to_string(status.stx_size);
}

} // namespace

// Recovery touches only what a dead run provably made: a journal names leaf
// names in the output's folder, a folder is lamello's by its marker, and a
// file is the run's by more than its inode number. Everything else is left
// alone, with one line that says so.
TEST_F(Commit, RecoveryLeavesAloneWhatItCannotProve) {
  fs::create_directory(path("victim"));
  const std::string victim = path("victim/keep.txt");
  const auto name = [](const std::string& leaf) {
    return std::to_string(leaf.size()) + " " + leaf + "\n";
  };
  struct Case {
    std::string what;
    std::function<std::string()> journal;
    bool marked;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"an earlier lamello's journal naming a path",
       [&] {
         return "lamello commit journal 1\n" + std::to_string(inodeOf(victim)) + " 0 " +
                name("../victim/keep.txt") + "end\n";
       },
       true, "its journal is not one lamello wrote"},
      {"a journal naming a relative path",
       [&] {
         return "lamello commit journal 2\n" + identityWords(victim) + " 0 0 0 0 " +
                name("../victim/keep.txt") + "end\n";
       },
       true, "its journal is not one lamello wrote"},
      {"a journal naming an absolute path",
       [&] {
         return "lamello commit journal 2\n" + identityWords(victim) + " 0 0 0 0 " + name(victim) +
                "end\n";
       },
       true, "its journal is not one lamello wrote"},
      {"a folder without the marker",
       [&] {
         return "lamello commit journal 2\n" + identityWords(victim) + " 0 0 0 0 " +
                name("keep.txt") + "end\n";
       },
       false, "it carries no lamello marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(victim, "the user's own");
    plantStaging(path("out"), c.journal(), c.marked);
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("out/other.mha")});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "lamello: leaving " + path("out/.lamello-staging-planted") +
                           " alone: " + c.line + "\n");
    EXPECT_EQ(fileContents(victim), "the user's own");
    EXPECT_TRUE(fs::exists(path("out/.lamello-staging-planted/journal")));
    reset();
  }
}

// A file the user wrote where a killed commit had put its output is the
// user's, though it has the inode of the run's: the next run keeps it, and
// keeps the earlier output in the staging folder, with one line.
TEST_F(Commit, AUsersFileWhereAKilledCommitPutItsOutputStays) {
  const Output output = {"v.mha", {}};
  placeEarlier(path("out"), output);
  EXPECT_EQ(stack(output, {"LAMELLO_TEST_FAULT=after:1:kill"}).signal, SIGKILL);
  {
    std::ofstream mine(path("out/v.mha"), std::ios::trunc);
    mine << "the user's own volume";
  }
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("out/other.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(fileContents(path("out/v.mha")), "the user's own volume");
  EXPECT_NE(run.err.find("alone: it holds files its journal does not account for"),
            std::string::npos)
      << run.err;
}

// A staging folder whose run stopped before it marked it is empty, or holds
// nothing but its marker cut short, and goes; one that holds anything else
// stays.
TEST_F(Commit, AStagingFolderKilledBeforeItsMarkerGoes) {
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    bool goes;
  } cases[] = {
      {"empty", {}, true},
      {"an empty marker", {{"marker", ""}}, true},
      {"a marker cut short", {{"marker", "lamello stag"}}, true},
      {"another text", {{"marker", "lamello stagger\n"}}, false},
      {"a marker cut short beside a file", {{"marker", "lam"}, {"keep.txt", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = path("out/.lamello-staging-killed");
    fs::create_directory(folder);
    for (const auto& [name, text] : c.files) {
      writeBytes(folder + "/" + name, text);
    }
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("out/other.mha")});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(fs::exists(folder), !c.goes);
    EXPECT_EQ(run.err,
              c.goes ? ""
                     : "lamello: leaving " + folder + " alone: it carries no lamello marker\n");
    fs::remove_all(folder);
  }
}
