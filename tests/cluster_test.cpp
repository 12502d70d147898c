#include "dicom_fixtures.h"
#include "independent_readers.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// mpirun from the tests: as root where the tests run as root, with ranks
// on more processes than CPUs, no single-copy shared memory, which
// containers often forbid, and no probing for network devices.
RunOptions mpirunOptions() {
  RunOptions options;
  options.program = "/usr/bin/mpirun";
  options.environment = {"OMPI_ALLOW_RUN_AS_ROOT=1",
                         "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                         "OMPI_MCA_btl_vader_single_copy_mechanism=none",
                         "OMPI_MCA_rmaps_base_oversubscribe=1",
                         "OMPI_MCA_pml=ob1",
                         "OMPI_MCA_mca_base_component_disable_dlclose=1",
                         "PMIX_MCA_mca_base_component_disable_dlclose=1"};
  return options;
}

std::vector<std::string> onRanks(int ranks, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"--oversubscribe",     "--bind-to",     "none", "-np",
                                      std::to_string(ranks), LAMELLO_MPI_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// lamello's own report: what mpirun adds about ranks that failed left out,
// and addresses, which differ from run to run.
std::string lamelloReport(const std::string& err) {
  std::string kept;
  bool mpirunSays = false;
  for (const std::string& line : linesOf(err)) {
    if (line.rfind("-----", 0) == 0) {
      mpirunSays = !mpirunSays;
      continue;
    }
    if (!mpirunSays) {
      kept += line + "\n";
    }
  }
  std::string shown;
  for (std::size_t at = 0; at < kept.size(); ++at) {
    shown += kept[at];
    if (kept.compare(at, 2, "0x") == 0) {
      shown += 'x';
      for (at += 2; at < kept.size() && std::isxdigit(static_cast<unsigned char>(kept[at])); ++at) {
      }
      --at;
    }
  }
  return shown;
}

std::vector<std::string> stagingFolders(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".lamello-staging-", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Every file of a store by its path inside it, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& store) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), store).string()] =
          fileContents(entry.path().string());
    }
  }
  return files;
}

// The ranks mpirun `parent` started: its children running lamello-mpi.
std::vector<int> ranksOf(int parent) {
  std::vector<int> ranks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string pid, command, state;
    int ppid = 0;
    stat >> pid >> command >> state >> ppid;
    if (ppid == parent && command.find("lamello-mpi") != std::string::npos) {
      ranks.push_back(std::stoi(pid));
    }
  }
  return ranks;
}

// The records of synced planes in the staging folders of `folder`.
std::size_t syncedRecords(const std::string& folder) {
  std::size_t records = 0;
  for (const std::string& staging : stagingFolders(folder)) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(staging, error)) {
      if (entry.path().filename().string().rfind("synced-", 0) == 0) {
        records += linesOf(fileContents(entry.path())).size();
      }
    }
  }
  return records;
}

// The records of synced planes in the staging folders of `folder` whose
// planes hold slice `index` of the list.
std::size_t recordsHolding(const std::string& folder, std::size_t index) {
  std::size_t records = 0;
  for (const std::string& staging : stagingFolders(folder)) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(staging, error)) {
      if (entry.path().filename().string().rfind("synced-", 0) != 0) {
        continue;
      }
      for (const std::string& line : linesOf(fileContents(entry.path()))) {
        std::size_t first = 0;
        std::size_t end = 0;
        if (std::sscanf(line.c_str(), "planes %*u %*u slices %zu %zu", &first, &end) == 2 &&
            first <= index && index < end) {
          ++records;
        }
      }
    }
  }
  return records;
}

// Whether `report` ends with the line that says the slabs a failed run
// synced are kept for --resume; if so, that line is taken off it.
bool takeKeptSlabsLine(std::string& report) {
  const std::string tail = " kept: the same command with --resume goes on from them\n";
  const std::size_t line = report.rfind("lamello-mpi: the ");
  if (line == std::string::npos || report.size() < tail.size() ||
      report.compare(report.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  report.erase(line);
  return true;
}

using ClusterRuns = ScratchTest;

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// 600 slices of 512 x 512, 150 MiB of volume: seven slabs, a second or two
// of reading on a thread.
void writeLongSeries(const std::string& folder) {
  for (unsigned i = 1; i <= 600; ++i) {
    writeImage(makeSlice(512, 512, i).GetPointer(), folder + sliceName(i, ".png"));
  }
}

// Every output the ranks write at their planes' offsets (with pwrite or
// through MPI-IO), as parts of one gzip member, or through rank 0, holds, on
// 1 to 4 ranks, the bytes a one-process run writes (HDF5's, its voxels),
// 8-bit, 16-bit and mapped. The gzip members are of a volume that is one
// block, and of one whose blocks cross the ranks' planes, with a rank whose
// first block takes its dictionary from the member's head.
TEST_F(ClusterRuns, EveryRankCountWritesTheOneProcessBytes) {
  writeSeries(".png", 11);
  for (unsigned i = 1; i <= 4; ++i) {
    writeImage(makeSlice(511, 512, i).GetPointer(), path(sliceName(i, "-wide.png")));
  }
  const std::vector<std::string> tiny = {path("s%03d.png"), "1", "11"};
  const std::vector<std::string> wide = {path("s%03d-wide.png"), "1", "4"};
  // Blocks that begin inside a rank's own slab, after its first plane: the
  // planes before them, read for the dictionary, are its own.
  for (unsigned i = 1; i <= 13; ++i) {
    writeImage(makeSlice(200, 160, i).GetPointer(), path(sliceName(i, "-mid.png")));
  }
  const std::vector<std::string> mid = {path("s%03d-mid.png"), "1", "13"};
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> series;
    std::vector<std::string> outputs;
  } cases[] = {
      {{},
       tiny,
       {".nrrd", ".nhdr", ".mha", ".mhd", ".nii", ".hdr", ".gipl", ".vtk", ".spr", ".pic",
        ".nii.gz", ".hdr.gz", ".gipl.gz", ".tif", ".h5"}},
      {{"--type=uint16"}, tiny, {".nii", ".gipl", ".vtk", ".pic", ".nii.gz", ".tif", ".h5"}},
      {{"--type=float32", "--map=minmax"}, tiny, {".nrrd", ".spr", ".h5"}},
      {{"--mpi-io"}, tiny, {".nrrd", ".mhd", ".vtk"}},
      {{"--mpi-io", "--type=uint16"}, wide, {".nii", ".gipl"}},
      {{}, wide, {".nii.gz", ".hdr.gz", ".gipl.gz"}},
      {{"--type=uint16"}, wide, {".nii.gz"}},
      {{"--type=uint16", "--map=minmax", "--threads=2"}, mid, {".nii.gz", ".hdr.gz", ".gipl.gz"}},
      {{"--type=int16", "--map=minmax"}, mid, {".gipl.gz"}},
      {{"--map=minmax"}, wide, {".nii.gz"}},
      {{"--chunks=2,8,8"}, tiny, {".ome.zarr"}},
      {{"--type=uint16", "--map=minmax", "--chunks=1,64,64", "--compression=zstd"},
       mid,
       {".ome.zarr"}},
  };
  for (const auto& c : cases) {
    for (const std::string& suffix : c.outputs) {
      std::vector<std::string> arguments = c.options;
      arguments.push_back("--quiet");
      arguments.insert(arguments.end(), c.series.begin(), c.series.end());
      std::filesystem::create_directories(path("one"));
      // lamello writes without MPI-IO.
      std::vector<std::string> one = arguments;
      one.erase(std::remove(one.begin(), one.end(), "--mpi-io"), one.end());
      one.push_back(path("one/v" + suffix));
      ASSERT_EQ(runTool(one).exitStatus, 0);
      for (int ranks = 1; ranks <= 4; ++ranks) {
        SCOPED_TRACE(suffix + " of " + c.series.front() + " on " + std::to_string(ranks) +
                     " ranks");
        const std::string folder = path("ranks" + std::to_string(ranks));
        std::filesystem::create_directories(folder);
        std::vector<std::string> spread = arguments;
        spread.push_back(folder + "/v" + suffix);
        const ToolRun run = runTool(onRanks(ranks, spread), mpirunOptions(), 60);
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        for (const auto& file : std::filesystem::directory_iterator(path("one"))) {
          const std::string written = folder + "/" + file.path().filename().string();
          // HDF5's library stamps its files: their voxels, by its own reader.
          if (suffix == ".h5") {
            EXPECT_EQ(readIndependently(written, path("scratch")),
                      readIndependently(file.path(), path("scratch")));
          } else if (suffix == ".ome.zarr") {
            EXPECT_TRUE(filesOf(written) == filesOf(file.path())) << written;
          } else {
            EXPECT_TRUE(fileContents(written) == fileContents(file.path())) << written;
          }
        }
        EXPECT_TRUE(stagingFolders(folder).empty());
        std::filesystem::remove_all(folder);
      }
      std::filesystem::remove_all(path("one"));
    }
  }
}

// Its help names lamello-mpi; the usage text of a run without options stays
// lamello's, with the program's path.
TEST_F(ClusterRuns, ItsHelpNamesIt) {
  const ToolRun help = runTool(onRanks(1, {"--help"}), mpirunOptions(), 60);
  EXPECT_EQ(help.exitStatus, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: lamello-mpi [OPTION]... pattern firstSliceValue "
                           "lastSliceValue outputImageFile\n       lamello-mpi [OPTION]... "
                           "--files=LIST outputImageFile\n",
                           0),
            0u)
      << help.out;
}

// With one rank, an output written in place, a FIFO, is written as lamello
// writes it; with more it is refused in one line.
TEST_F(ClusterRuns, OneRankWritesAFifoAsLamelloDoes) {
  writeSeries(".png", 3);
  const std::vector<std::string> stack = {"--quiet", path("s%03d.png"), "1", "3"};
  std::vector<std::string> one = stack;
  one.push_back(path("one.nrrd"));
  ASSERT_EQ(runTool(one).exitStatus, 0);
  ASSERT_EQ(::mkfifo(path("fifo.nrrd").c_str(), 0600), 0);
  std::string read;
  std::thread reader([&] { read = fileContents(path("fifo.nrrd")); });
  std::vector<std::string> spread = stack;
  spread.push_back(path("fifo.nrrd"));
  const ToolRun run = runTool(onRanks(1, spread), mpirunOptions(), 60);
  reader.join();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_TRUE(read == fileContents(path("one.nrrd")));
  const ToolRun refused = runTool(onRanks(2, spread), mpirunOptions(), 60);
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_EQ(linesOf(lamelloReport(refused.err)).front(),
            "lamello: \"" + path("fifo.nrrd") +
                "\" is not a regular file: with 2 ranks lamello-mpi writes regular files only");
}

// A missing slice on the last rank's range, or one slice of another size:
// rank 0 prints the report of a one-process run, once; the earlier output
// stays.
TEST_F(ClusterRuns, AFailureOnAnyRankIsReportedOnceInTheSameWords) {
  writeSeries(".png", 12);
  const std::vector<std::pair<std::string, std::function<void()>>> breaks = {
      {"a slice of another size on rank 0's range",
       [&] { writeImage(makeSlice(7, 6, 3).GetPointer(), path("s003.png")); }},
      {"a missing slice on the last rank's range",
       [&] {
         writeImage(makeSlice(9, 6, 3).GetPointer(), path("s003.png"));
         std::filesystem::remove(path("s011.png"));
       }},
  };
  for (const auto& [what, breakSeries] : breaks) {
    breakSeries();
    for (const std::string& output : {path("v.nrrd"), path("v.nii.gz"), path("v.tif")}) {
      SCOPED_TRACE(what + " into " + output);
      writeBytes(output, "earlier");
      const ToolRun one = runTool({"--quiet", path("s%03d.png"), "1", "12", output});
      ASSERT_EQ(one.exitStatus, 1);
      for (int ranks = 2; ranks <= 4; ++ranks) {
        const ToolRun run = runTool(
            onRanks(ranks, {"--quiet", path("s%03d.png"), "1", "12", output}), mpirunOptions(), 60);
        ASSERT_FALSE(run.timedOut);
        EXPECT_NE(run.exitStatus, 0);
        // A rank other than 0 is named, with its host, before the report
        // (rank 0 reads the planes after its own for a gzip member too).
        std::string report = lamelloReport(run.err);
        if (what.find("last rank") != std::string::npos &&
            output.find(".gz") == std::string::npos) {
          const std::string named = "lamello-mpi: rank " + std::to_string(ranks - 1) + " of " +
                                    std::to_string(ranks) + " failed, on host " + hostName() +
                                    ":\n";
          EXPECT_EQ(report.rfind(named, 0), 0u) << report;
          report = report.substr(report.rfind(named, 0) == 0 ? named.size() : 0);
        }
        // Written at offsets, the slabs synced before the failure are kept.
        const bool kept = takeKeptSlabsLine(report);
        EXPECT_EQ(report, lamelloReport(one.err));
        EXPECT_TRUE(fileContents(output) == "earlier");
        EXPECT_EQ(stagingFolders(path("")).size(), kept ? 1u : 0u);
        EXPECT_TRUE(!kept || output == path("v.nrrd"));
        for (const std::string& staging : stagingFolders(path(""))) {
          std::filesystem::remove_all(staging);
        }
      }
    }
  }
  // An output that the ranks cannot write together.
  const ToolRun refused =
      runTool(onRanks(2, {path("s%03d.png"), "1", "2", path("v.dcm")}), mpirunOptions(), 60);
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_NE(
      refused.err.find("lamello: \"" + path("v.dcm") + "\": with 2 ranks lamello-mpi writes .nrrd"),
      std::string::npos)
      << refused.err;
  // So is it before any slice is read, whatever the slices hold.
  for (unsigned i = 1; i <= 2; ++i) {
    writeBytes(path(sliceName(i, "-bad.png")), "not an image");
  }
  for (const std::string output : {"v.dcm", "v.lsm", "v.png"}) {
    const ToolRun run =
        runTool(onRanks(2, {path("s%03d-bad.png"), "1", "2", path(output)}), mpirunOptions(), 60);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_EQ(lamelloReport(run.err).rfind(
                  "lamello: \"" + path(output) + "\": with 2 ranks lamello-mpi writes .nrrd", 0),
              0u)
        << run.err;
    EXPECT_EQ(linesOf(lamelloReport(run.err)).size(), 1u) << run.err;
  }
}

// A rank that fails before the volume is cut (here the last slice cannot be
// opened on the last rank alone) still makes every call the others wait
// for: the job ends with the report, whichever way the ranks write.
TEST_F(ClusterRuns, ARankThatFailsAloneBeforeTheSlabsEndsTheJob) {
  writeSeries(".png", 12);
  for (const std::string& output : {path("v.nrrd"), path("v.nii.gz"), path("v.tif")}) {
    SCOPED_TRACE(output);
    writeBytes(output, "earlier");
    const std::vector<std::string> stack = {"--quiet", path("s%03d.png"), "1", "12", output};
    std::vector<std::string> command = onRanks(2, stack);
    command.insert(command.end(), {":", "-np", "1", "-x", "LD_PRELOAD=" CHANGE_SHIM_PATH, "-x",
                                   "LAMELLO_TEST_SLICE=" + path("s012.png"), "-x",
                                   "LAMELLO_TEST_CHANGE=1:fail", LAMELLO_MPI_PATH});
    command.insert(command.end(), stack.begin(), stack.end());
    const ToolRun run = runTool(command, mpirunOptions(), 60);
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.exitStatus, 0);
    std::string report = lamelloReport(run.err);
    EXPECT_NE(report.find(path("s012.png")), std::string::npos) << run.err;
    EXPECT_TRUE(fileContents(output) == "earlier");
    // Written at offsets, the other ranks' slabs are kept.
    const bool kept = takeKeptSlabsLine(report);
    EXPECT_EQ(kept, output == path("v.nrrd")) << run.err;
    EXPECT_EQ(stagingFolders(path("")).size(), kept ? 1u : 0u);
    for (const std::string& staging : stagingFolders(path(""))) {
      std::filesystem::remove_all(staging);
    }
  }
}

// A stop that comes after the output is in place, while MPI ends, says that
// the output was written.
TEST_F(ClusterRuns, AStopAfterTheOutputIsInPlaceSaysItWasWritten) {
  writeSeries(".png", 4);
  std::vector<std::string> command =
      onRanks(2, {"--quiet", path("s%03d.png"), "1", "4", path("v.nrrd")});
  // mpirun's options, before the program.
  command.insert(
      std::find(command.begin(), command.end(), LAMELLO_MPI_PATH),
      {"-x", "LD_PRELOAD=" CHANGE_SHIM_PATH, "-x", "LAMELLO_TEST_FINALIZE_DELAY_MS=3000"});
  RunningTool job(command, mpirunOptions());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path("v.nrrd")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  job.signal(SIGINT);
  const ToolRun run = job.wait(60);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(lamelloReport(run.err), "lamello-mpi: terminated (SIGTERM); the output was written\n");
  EXPECT_EQ(readImage(path("v.nrrd"))->GetLargestPossibleRegion().GetSize()[2], 4u);
}

// The cast warning and the sampling warning cover the slices of every rank,
// and are printed once, as lamello prints them.
TEST_F(ClusterRuns, WarningsAreTheWholeSeriesOnce) {
  using Wide = itk::Image<std::uint16_t, 2>;
  for (unsigned i = 1; i <= 9; ++i) {
    const auto slice = Wide::New();
    slice->SetRegions(Wide::SizeType{{8, 5}});
    slice->Allocate();
    slice->FillBuffer(static_cast<std::uint16_t>(i % 3 == 0 ? 300 * i : i));
    writeImage(slice.GetPointer(), path(sliceName(i, ".mha")));
  }
  const ToolRun one = runTool({"--quiet", path("s%03d.mha"), "1", "9", path("one.nrrd")});
  ASSERT_EQ(one.exitStatus, 0);
  ASSERT_NE(one.err.find("lamello: warning: 3 of 9 slices"), std::string::npos) << one.err;
  const ToolRun run = runTool(onRanks(3, {"--quiet", path("s%03d.mha"), "1", "9", path("v.nrrd")}),
                              mpirunOptions(), 60);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, one.err);

  // A GDCM warning given for every slice, counted over every rank's.
  for (unsigned i = 1; i <= 4; ++i) {
    const std::string name = path(sliceName(i, "-j2k.dcm"));
    writeMr<std::uint16_t>(name, [](unsigned x, unsigned y) {
      return static_cast<std::uint16_t>((x * 97 + y * 31) % 4096 | (x + y) % 16 << 12);
    });
    storeBits(name, 12);
    convert(name, "--j2k");
  }
  const ToolRun j2kOne = runTool({"--quiet", path("s%03d-j2k.dcm"), "1", "4", path("one.nii")});
  ASSERT_NE(j2kOne.err.find("\" for 4 slices; the warning is printed once"), std::string::npos)
      << j2kOne.err;
  for (const int ranks : {2, 3, 4}) {
    const ToolRun j2k =
        runTool(onRanks(ranks, {"--quiet", path("s%03d-j2k.dcm"), "1", "4", path("v.nii")}),
                mpirunOptions(), 60);
    EXPECT_EQ(j2k.err, j2kOne.err) << ranks << " ranks";
  }

  // NaN, counted on every rank.
  using Float = itk::Image<float, 2>;
  for (unsigned i = 1; i <= 4; ++i) {
    const auto slice = Float::New();
    slice->SetRegions(Float::SizeType{{3, 2}});
    slice->Allocate();
    slice->FillBuffer(i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.5f * i);
    writeImage(slice.GetPointer(), path(sliceName(i, "-nan.mha")));
  }
  const ToolRun nanOne = runTool({"--quiet", path("s%03d-nan.mha"), "1", "4", path("one.nrrd")});
  ASSERT_NE(nanOne.err.find("(values seen from 0.5 to 1.5, and 12 NaN)"), std::string::npos)
      << nanOne.err;
  const ToolRun nanRanks =
      runTool(onRanks(2, {"--quiet", path("s%03d-nan.mha"), "1", "4", path("v.nrrd")}),
              mpirunOptions(), 60);
  EXPECT_EQ(nanRanks.err, nanOne.err);

  // A DICOM series with a slice missing where rank 0's planes end: the
  // sampling is checked over every rank's positions.
  const double positions[] = {10.0, 12.5, 17.5, 20.0, 22.5, 25.0};
  for (unsigned i = 0; i < 6; ++i) {
    writeMrSlice(makeSlice(9, 6, i + 1), positions[i], path(sliceName(i + 1, ".dcm")));
  }
  const ToolRun oneDicom = runTool({"--quiet", path("s%03d.dcm"), "1", "6", path("one.nrrd")});
  ASSERT_EQ(oneDicom.exitStatus, 0);
  ASSERT_NE(oneDicom.err.find("Non uniform sampling or missing slices detected"), std::string::npos)
      << oneDicom.err;
  const ToolRun dicom = runTool(
      onRanks(3, {"--quiet", path("s%03d.dcm"), "1", "6", path("v.nrrd")}), mpirunOptions(), 60);
  ASSERT_EQ(dicom.exitStatus, 0) << dicom.err;
  EXPECT_EQ(lamelloReport(dicom.err), lamelloReport(oneDicom.err));
  EXPECT_TRUE(fileContents(path("v.nrrd")) == fileContents(path("one.nrrd")));
}

// A rank killed, or mpirun stopped, while the job runs: the output is the
// earlier one, or the whole new volume where rank 0 had begun to commit it,
// as rank 0 alone says; what the run left is recovered by the next run of
// that output.
TEST_F(ClusterRuns, AKilledRankOrAStoppedJobLeavesTheEarlierOutputOrTheWholeNew) {
  writeLongSeries(path(""));
  const std::vector<std::string> stack = {"--quiet", "--threads=1", path("s%03d.png"), "1", "600"};
  std::vector<std::string> one = stack;
  one.push_back(path("whole.nrrd"));
  ASSERT_EQ(runTool(one).exitStatus, 0);
  const std::string whole = fileContents(path("whole.nrrd"));
  std::vector<std::string> spread = stack;
  spread.push_back(path("v.nrrd"));
  for (const std::string how : {"SIGKILL to a rank", "SIGKILL to rank 0", "SIGTERM to mpirun"}) {
    SCOPED_TRACE(how);
    writeBytes(path("v.nrrd"), "earlier");
    RunningTool job(onRanks(3, spread), mpirunOptions());
    // Once the staging folder is there, the ranks are reading slices.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stagingFolders(path("")).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> ranks = ranksOf(job.pid());
    ASSERT_EQ(ranks.size(), 3u);
    std::sort(ranks.begin(), ranks.end());
    if (how == "SIGTERM to mpirun") {
      job.signal(SIGTERM);
    } else {
      ::kill(how == "SIGKILL to rank 0" ? ranks.front() : ranks.back(), SIGKILL);
    }
    const ToolRun run = job.wait(60);
    ASSERT_FALSE(run.timedOut);
    EXPECT_NE(run.exitStatus, 0);
    const std::string after = fileContents(path("v.nrrd"));
    EXPECT_TRUE(after == "earlier" || after == whole) << after.size() << " bytes";
    if (how == "SIGTERM to mpirun") {
      // Rank 0's line, where the stop came before the end; none of the others'.
      const auto stops = linesOf(run.err);
      EXPECT_LE(std::count_if(stops.begin(), stops.end(),
                              [](const std::string& line) {
                                return line.rfind("lamello-mpi: terminated (SIGTERM)", 0) == 0;
                              }),
                1)
          << run.err;
    }
    // The next run of that output finds no staging folder of a live run,
    // removes the slabs kept for --resume, saying so, and leaves none.
    const auto left = stagingFolders(path(""));
    const ToolRun next = runTool({"--quiet", path("s%03d.png"), "1", "2", path("v.nrrd")});
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_TRUE(next.err.empty() ||
                (left.size() == 1 &&
                 next.err == "lamello: removing " + left.front() +
                                 ", the slabs a stopped run of \"v.nrrd\" kept for --resume: "
                                 "this run writes that output afresh\n"))
        << next.err;
    EXPECT_TRUE(stagingFolders(path("")).empty());
  }
}

// A job killed after some slabs were synced goes on, with --resume, from
// those slabs, on any number of ranks, to the bytes of an uninterrupted
// run; records that were cut short or do not check count for nothing, as do
// those whose planes the staged data no longer holds as recorded, and a
// slab of a slice changed since the kill is written again.
TEST_F(ClusterRuns, AResumedRunGoesOnFromTheSyncedSlabsToTheSameBytes) {
  writeLongSeries(path(""));
  std::filesystem::create_directory(path("one"));
  const std::vector<std::string> stack = {"--quiet", "--threads=1", path("s%03d.png"), "1", "600"};
  const auto withOutput = [&](std::vector<std::string> arguments, const std::string& output) {
    arguments.push_back(output);
    return arguments;
  };
  ASSERT_EQ(runTool(withOutput(stack, path("one/v.mhd"))).exitStatus, 0);
  std::vector<std::string> resumed = stack;
  resumed.insert(resumed.begin(), "--resume");
  const struct {
    const char* how;
    const char* then;
    int ranks = 3;
  } cases[] = {{"SIGKILL to a rank", ""},
               {"SIGKILL to the one rank", "", 1},
               {"SIGTERM to every rank, as a batch system's time limit sends it", ""},
               {"SIGKILL to a rank", "a slice changed"},
               {"SIGKILL to a rank", "the staged data lost"},
               {"SIGKILL to a rank", "a staged plane changed"},
               {"SIGKILL to a rank", "another output written in the folder"},
               {"SIGKILL to a rank", "the same output written by lamello"},
               {"SIGKILL to a rank", "another output written a week later"}};
  for (const auto& c : cases) {
    const std::string then = c.then;
    SCOPED_TRACE(c.how + (", then " + then));
    RunningTool job(onRanks(c.ranks, withOutput(stack, path("v.mhd"))), mpirunOptions());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (syncedRecords(path("")) < (c.ranks == 1 ? 1u : 2u) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> ranks = ranksOf(job.pid());
    ASSERT_EQ(ranks.size(), static_cast<std::size_t>(c.ranks));
    std::sort(ranks.begin(), ranks.end());
    // Held still, so that the stop comes before the end whatever the
    // machine's speed.
    for (const int rank : ranks) {
      ::kill(rank, SIGSTOP);
    }
    const bool terminated = std::string(c.how).rfind("SIGTERM", 0) == 0;
    for (const int rank : ranks) {
      if (terminated || rank == ranks.back()) {
        ::kill(rank, terminated ? SIGTERM : SIGKILL);
      }
    }
    for (const int rank : ranks) {
      ::kill(rank, SIGCONT);
    }
    const ToolRun killed = job.wait(60);
    ASSERT_FALSE(killed.timedOut);
    ASSERT_NE(killed.exitStatus, 0);
    ASSERT_FALSE(std::filesystem::exists(path("v.mhd"))) << killed.err;
    if (terminated) {
      EXPECT_EQ(lamelloReport(killed.err),
                "lamello-mpi: terminated (SIGTERM); the output was not written\n"
                "lamello-mpi: the slabs written and synced are kept: the same command with "
                "--resume goes on from them\n");
    }
    const auto left = stagingFolders(path(""));
    ASSERT_EQ(left.size(), 1u);
    // Each a slab's, the header's first among them.
    const std::size_t records = syncedRecords(path(""));
    // A record cut short, and one that does not check, claiming every plane.
    writeBytes(left.front() + "/synced-7", "planes 0 600 1\nplanes 0 6");
    if (then == "a slice changed") {
      writeImage(makeSlice(512, 512, 1000).GetPointer(), path(sliceName(300, ".png")));
      ASSERT_EQ(runTool(withOutput(stack, path("one/v.mhd"))).exitStatus, 0);
    } else if (then == "the staged data lost") {
      std::filesystem::resize_file(left.front() + "/files/v.raw", 1000);
    } else if (then == "a staged plane changed") {
      // In plane 0, which the header's slab holds.
      std::fstream raw(left.front() + "/files/v.raw", std::ios::in | std::ios::out);
      raw.seekp(1000);
      raw.put('\x5a');
    } else if (then == "another output written in the folder") {
      // The kept slabs wait for their own output's run.
      const ToolRun other = runTool({"--quiet", path("s%03d.png"), "1", "2", path("w.nrrd")});
      ASSERT_EQ(other.exitStatus, 0) << other.err;
      EXPECT_EQ(other.err, "");
      EXPECT_EQ(stagingFolders(path("")), left);
    } else if (then == "another output written a week later") {
      std::filesystem::last_write_time(left.front() + "/run",
                                       std::filesystem::file_time_type::clock::now() -
                                           std::chrono::hours(24 * 7 + 1));
      const ToolRun other = runTool({"--quiet", path("s%03d.png"), "1", "2", path("w.nrrd")});
      ASSERT_EQ(other.exitStatus, 0) << other.err;
      EXPECT_EQ(other.err, "lamello: removing " + left.front() +
                               ", the slabs a stopped run of \"v.mhd\" kept for --resume: they "
                               "are older than 7 days\n");
      EXPECT_TRUE(stagingFolders(path("")).empty());
    } else if (then == "the same output written by lamello") {
      const ToolRun same = runTool({"--quiet", path("s%03d.png"), "1", "2", path("v.mhd")});
      ASSERT_EQ(same.exitStatus, 0) << same.err;
      EXPECT_EQ(same.err, "lamello: removing " + left.front() +
                              ", the slabs a stopped run of \"v.mhd\" kept for --resume: this "
                              "run writes that output afresh\n");
      EXPECT_TRUE(stagingFolders(path("")).empty());
    }

    // The slab of slice 300, or of plane 0, is written again, where it was
    // recorded.
    const std::size_t rewritten =
        then == "a slice changed" || then == "a staged plane changed"
            ? recordsHolding(path(""), then == "a slice changed" ? 299 : 0)
            : 0;
    const ToolRun run = runTool(onRanks(2, withOutput(resumed, path("v.mhd"))), mpirunOptions());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string afresh =
        "lamello-mpi: nothing to resume for \"" + path("v.mhd") + "\"; starting afresh\n";
    if (then == "the same output written by lamello" ||
        then == "another output written a week later") {
      EXPECT_EQ(run.err, afresh);
    } else if (then == "the staged data lost") {
      EXPECT_EQ(run.err, "lamello-mpi: resuming \"" + path("v.mhd") +
                             "\": 0 of 7 slabs were written and synced\n");
    } else {
      const std::string prefix = "lamello-mpi: resuming \"" + path("v.mhd") + "\": ";
      const std::string suffix = " of 7 slabs were written and synced\n";
      const std::string kept =
          run.err.substr(0, run.err.size() - std::min(run.err.size(), suffix.size()));
      EXPECT_TRUE(run.err.rfind(prefix, 0) == 0 && kept.size() == prefix.size() + 1 &&
                  kept.back() >= '1' && kept.back() <= '7' &&
                  run.err.compare(kept.size(), std::string::npos, suffix) == 0)
          << run.err;
      EXPECT_EQ(kept.back() - '0', static_cast<int>(records - rewritten)) << run.err;
    }
    EXPECT_TRUE(fileContents(path("v.raw")) == fileContents(path("one/v.raw")));
    EXPECT_EQ(fileContents(path("v.mhd")), fileContents(path("one/v.mhd")));
    EXPECT_TRUE(stagingFolders(path("")).empty());
    std::filesystem::remove(path("v.mhd"));
    std::filesystem::remove(path("v.raw"));
  }
  // A compressed output is written whole again, and says so.
  const ToolRun gzipped =
      runTool(onRanks(2, withOutput(resumed, path("v.nii.gz"))), mpirunOptions());
  EXPECT_EQ(gzipped.exitStatus, 0) << gzipped.err;
  EXPECT_EQ(gzipped.err, "lamello-mpi: \"" + path("v.nii.gz") +
                             "\" is not written at offsets: its run starts afresh, whatever an "
                             "earlier run wrote\n");
}

// A run that fails on a slice after some slabs were synced keeps them, as a
// stop does; once the slice is mended, --resume goes on from them.
TEST_F(ClusterRuns, AFailedRunKeepsItsSyncedSlabsForTheRunAfterTheMend) {
  writeLongSeries(path(""));
  std::filesystem::create_directory(path("one"));
  const std::vector<std::string> stack = {"--quiet", "--threads=1", path("s%03d.png"), "1", "600"};
  const auto withOutput = [](std::vector<std::string> arguments, const std::string& output) {
    arguments.push_back(output);
    return arguments;
  };
  ASSERT_EQ(runTool(withOutput(stack, path("one/v.mhd"))).exitStatus, 0);
  // Slice 590 cut inside its pixel data: rank 1 fails on its last slab.
  const std::string whole = fileContents(path(sliceName(590, ".png")));
  writeBytes(path(sliceName(590, ".png")), whole.substr(0, whole.size() / 2));
  const ToolRun failed = runTool(onRanks(2, withOutput(stack, path("v.mhd"))), mpirunOptions());
  EXPECT_EQ(failed.exitStatus, 1) << failed.err;
  const std::string kept = "lamello-mpi: the 6 slabs written and synced are kept: the same "
                           "command with --resume goes on from them\n";
  const std::string report = lamelloReport(failed.err);
  EXPECT_NE(report.find(path(sliceName(590, ".png"))), std::string::npos) << report;
  EXPECT_TRUE(report.size() > kept.size() &&
              report.compare(report.size() - kept.size(), kept.size(), kept) == 0)
      << report;
  EXPECT_EQ(stagingFolders(path("")).size(), 1u);
  writeBytes(path(sliceName(590, ".png")), whole);
  std::vector<std::string> resumed = stack;
  resumed.insert(resumed.begin(), "--resume");
  const ToolRun run = runTool(onRanks(3, withOutput(resumed, path("v.mhd"))), mpirunOptions());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "lamello-mpi: resuming \"" + path("v.mhd") +
                         "\": 6 of 7 slabs were written and synced\n");
  EXPECT_TRUE(fileContents(path("v.raw")) == fileContents(path("one/v.raw")));
  EXPECT_EQ(fileContents(path("v.mhd")), fileContents(path("one/v.mhd")));
  EXPECT_TRUE(stagingFolders(path("")).empty());
}

// A store run that failed on one rank keeps the chunks every rank wrote;
// the same command, on as many ranks, writes the rest and says how many it
// kept: the files of one process's run.
TEST_F(ClusterRuns, AFailedStoreRunKeepsItsChunksForTheSameCommand) {
  for (unsigned i = 1; i <= 24; ++i) {
    writeImage(makeSlice(200, 160, i).GetPointer(), path(sliceName(i, ".png")));
  }
  std::filesystem::create_directory(path("one"));
  std::vector<std::string> stack = {"--quiet", "--chunks=2,64,64",    path("s%03d.png"), "1",
                                    "24",      path("one/v.ome.zarr")};
  ASSERT_EQ(runTool(stack).exitStatus, 0);
  stack.back() = path("v.ome.zarr");
  const std::string whole = fileContents(path(sliceName(23, ".png")));
  writeBytes(path(sliceName(23, ".png")), whole.substr(0, whole.size() / 2));
  const ToolRun failed = runTool(onRanks(3, stack), mpirunOptions());
  EXPECT_EQ(failed.exitStatus, 1) << failed.err;
  const std::string report = lamelloReport(failed.err);
  EXPECT_NE(report.find(path(sliceName(23, ".png"))), std::string::npos) << report;
  const std::string kept =
      "lamello-mpi: the chunks written are kept: the same command goes on from them\n";
  EXPECT_TRUE(report.size() > kept.size() &&
              report.compare(report.size() - kept.size(), kept.size(), kept) == 0)
      << report;
  EXPECT_FALSE(std::filesystem::exists(path("v.ome.zarr")));
  writeBytes(path(sliceName(23, ".png")), whole);
  const ToolRun run = runTool(onRanks(3, stack), mpirunOptions());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err.rfind("lamello-mpi: resumed \"v.ome.zarr\": ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find(": 0 of"), std::string::npos) << run.err;
  EXPECT_TRUE(filesOf(path("v.ome.zarr")) == filesOf(path("one/v.ome.zarr")));
  EXPECT_TRUE(stagingFolders(path("")).empty());
  // Its ranks are its parts.
  stack.insert(stack.begin(), "--part=1/2");
  const ToolRun part = runTool(onRanks(2, stack), mpirunOptions());
  EXPECT_EQ(part.exitStatus, 1);
  EXPECT_EQ(lamelloReport(part.err),
            "lamello: --part: lamello-mpi's ranks are its parts; lamello writes one\n");
}

} // namespace
