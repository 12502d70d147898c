#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkImageRegionIteratorWithIndex.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Every file of a store by its path inside it, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& store) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), store).string()] = fileContents(entry.path().string());
    }
  }
  return files;
}

class OmeZarr : public ScratchTest {
protected:
  // `count` MetaImage slices of T, `stem`001.mha on, in-plane spacing
  // `spacing`, their values varied enough that a wrong mean shows.
  template <typename T>
  void writeSlices(const std::string& stem, unsigned width, unsigned height, unsigned count,
                   double spacing) {
    using Image = itk::Image<T, 2>;
    for (unsigned z = 0; z < count; ++z) {
      const auto image = Image::New();
      image->SetRegions(typename Image::SizeType{{width, height}});
      image->Allocate();
      typename Image::SpacingType pixels;
      pixels.Fill(spacing);
      image->SetSpacing(pixels);
      for (itk::ImageRegionIteratorWithIndex<Image> it(image, image->GetLargestPossibleRegion());
           !it.IsAtEnd(); ++it) {
        const auto i = it.GetIndex();
        const unsigned hash = (i[0] * 73856093u) ^ (i[1] * 19349663u) ^ (z * 83492791u);
        it.Set(static_cast<T>(std::is_floating_point_v<T> ? (hash % 20011) / 7.0 - 1000
                                                          : hash % (sizeof(T) == 1 ? 256 : 60000)));
      }
      char name[64];
      std::snprintf(name, sizeof name, "%s%03u.mha", stem.c_str(), z + 1);
      writeImage(image.GetPointer(), path(name));
    }
  }

  // The store read back by Debian's zarr against the same series as NIfTI,
  // read by nibabel, with `levels` levels where given.
  void expectStore(const std::string& store, const std::string& reference, unsigned levels = 0) {
    const std::string command =
        "/usr/bin/python3 " LAMELLO_SOURCE_DIR "/tests/zarr_check.py '" + path(store) + "' '" +
        path(reference) + "' " LAMELLO_SOURCE_DIR "/tests/ngff_image_0.4.schema.json" +
        (levels ? " " + std::to_string(levels) : "") + " > '" + path("check.out") + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << fileContents(path("check.out"));
  }
};

// 8- and 16-bit and float volumes, in one chunk and in many whose sides do
// not divide the volume's, at 1 to 4 levels, under every codec; planes far
// apart against their pixels are halved in the plane alone.
TEST_F(OmeZarr, EveryLevelIsTheMeanOfTheOneBelow) {
  writeSlices<std::uint8_t>("a", 100, 70, 45, 1.0);
  writeSlices<std::uint16_t>("b", 45, 61, 37, 1.0);
  writeSlices<float>("c", 33, 20, 9, 0.25);
  const struct {
    const char* stem;
    unsigned count;
    std::vector<std::string> options;
    unsigned levels;
  } cases[] = {
      {"a", 45, {}, 2},
      {"a", 45, {"--chunks=8,16,16", "--compression=gzip", "--level=1"}, 0},
      {"a", 45, {"--chunks=100,100,100", "--levels=1", "--compression=none"}, 1},
      {"b", 37, {"--type=uint16", "--chunks=5,7,9", "--levels=4", "--compression=zstd"}, 4},
      {"b", 37, {"--type=uint16", "--compression=blosc-lz4", "--level=9"}, 0},
      {"b", 37, {"--type=int16", "--map=shift=2", "--chunks=3,64,2", "--levels=3"}, 3},
      {"c", 9, {"--type=float32", "--levels=4", "--chunks=2,8,8"}, 4},
      {"c", 9, {"--type=float64", "--compression=blosc-zstd", "--level=1", "--levels=2"}, 2},
  };
  for (const auto& c : cases) {
    std::string shown = c.stem;
    for (const std::string& option : c.options) {
      shown += " " + option;
    }
    SCOPED_TRACE(shown);
    std::vector<std::string> arguments = {"--quiet"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(),
                     {path(std::string(c.stem) + "%03d.mha"), "1", std::to_string(c.count)});
    std::vector<std::string> reference = arguments;
    for (std::string& word : reference) {
      if (word.rfind("--chunks", 0) == 0 || word.rfind("--levels", 0) == 0 ||
          word.rfind("--compression", 0) == 0) {
        word = "--quiet";
      }
    }
    reference.push_back(path("v.nii"));
    arguments.push_back(path("v.ome.zarr"));
    const ToolRun run = runTool(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(runTool(reference).exitStatus, 0);
    expectStore("v.ome.zarr", "v.nii", c.levels);
    // And in parts, run in any order: the same files.
    const auto whole = filesOf(path("v.ome.zarr"));
    for (const unsigned count : {2u, 3u, 7u}) {
      SCOPED_TRACE(std::to_string(count) + " parts");
      fs::remove_all(path("parts"));
      fs::create_directory(path("parts"));
      std::vector<std::string> part = arguments;
      part.back() = path("parts/v.ome.zarr");
      part.insert(part.begin(), "");
      for (unsigned k = 0; k < count; ++k) {
        part.front() =
            "--part=" + std::to_string((k * 5 + 2) % count + 1) + "/" + std::to_string(count);
        const ToolRun written = runTool(part);
        ASSERT_EQ(written.exitStatus, 0) << written.err;
      }
      part.front() = "--finish";
      const ToolRun finished = runTool(part);
      ASSERT_EQ(finished.exitStatus, 0) << finished.err;
      EXPECT_EQ(finished.err, "");
      EXPECT_TRUE(filesOf(path("parts/v.ome.zarr")) == whole);
      EXPECT_EQ(std::distance(fs::directory_iterator(path("parts")), fs::directory_iterator()), 1);
    }
  }
}

// A store in parts is finished only once every part is written from the
// slices as they are; a part killed or run again keeps what holds, and the
// parts' staging folder outlives every part run and failure but the commit.
TEST_F(OmeZarr, PartsAreFinishedOnlyWhenEveryPartHoldsTheSlicesAsTheyAre) {
  writeSlices<std::uint16_t>("b", 21, 17, 40, 1.0);
  fs::create_directory(path("out"));
  const auto command = [&](const std::string& option) {
    return std::vector<std::string>{
        option, "--quiet", "--type=uint16",       "--chunks=4,8,8", "--levels=2", path("b%03d.mha"),
        "1",    "40",      path("out/v.ome.zarr")};
  };
  std::vector<std::string> whole = command("--quiet");
  whole.back() = path("v.ome.zarr");
  ASSERT_EQ(runTool(whole).exitStatus, 0);
  const auto expected = filesOf(path("v.ome.zarr"));

  const ToolRun none = runTool(command("--finish"));
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.err, "lamello: \"" + path("out/v.ome.zarr") +
                          "\" cannot be finished: no part of this run was written (--part=K/N)\n");
  const ToolRun first = runTool(command("--part=3/4"));
  ASSERT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.err, "lamello: part 3 of 4 of \"v.ome.zarr\" is written; 3 to come\n");
  const ToolRun missing = runTool(command("--finish"));
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "lamello: \"" + path("out/v.ome.zarr") +
                             "\" cannot be finished: parts 1, 2 and 4 of 4 are not written\n");
  // Killed in the middle of its chunks, then run again.
  RunOptions killing;
  killing.environment = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH,
                         "LAMELLO_TEST_FAULT=after:5:kill"};
  EXPECT_EQ(runTool(command("--part=1/4"), killing).signal, SIGKILL);
  const ToolRun again = runTool(command("--part=1/4"));
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_NE(again.err.find("chunks kept from an earlier run; 2 to come\n"), std::string::npos)
      << again.err;
  ASSERT_EQ(runTool(command("--part=4/4")).exitStatus, 0);
  ASSERT_EQ(runTool(command("--part=2/4")).exitStatus, 0);
  // A slice of part 2 changed since: refused until the part is written again.
  writeSlices<std::uint16_t>("b", 21, 17, 40, 1.0);
  const ToolRun changed = runTool(command("--finish"));
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_NE(changed.err.find("cannot be finished: the slices of parts 1, 2, 3 and 4 of 4 changed "
                             "since they were written: write them again\n"),
            std::string::npos)
      << changed.err;
  EXPECT_FALSE(fs::exists(path("out/v.ome.zarr")));
  for (const char* part : {"--part=1/4", "--part=2/4", "--part=3/4", "--part=4/4"}) {
    ASSERT_EQ(runTool(command(part)).exitStatus, 0);
  }
  // What a part killed before a rename leaves does not reach the store.
  for (const auto& entry : fs::recursive_directory_iterator(path("out"))) {
    if (entry.path().filename() == ".zarray" || entry.path().filename() == "0") {
      writeBytes(entry.path().string() + ".partial-0123456789abcdef", "half");
    }
  }
  const ToolRun finished = runTool(command("--finish"));
  ASSERT_EQ(finished.exitStatus, 0) << finished.err;
  EXPECT_TRUE(filesOf(path("out/v.ome.zarr")) == expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 1);

  // What parts are not.
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } refusals[] = {
      {command("--part=0/4"),
       "lamello: --part=0/4: the part is K/N, K from 1 to N, N from 1 to 100000\n"},
      {command("--part=5/4"),
       "lamello: --part=5/4: the part is K/N, K from 1 to N, N from 1 to 100000\n"},
      {{"--part=1/2", "--finish", path("b%03d.mha"), "1", "3", path("w.ome.zarr")},
       "lamello: --finish: a run writes a part or finishes the parts, not both\n"},
      {{"--part=1/2", path("b%03d.mha"), "1", "3", path("w.nrrd")},
       "lamello: --part=1/2: only an .ome.zarr output takes it, not \"" + path("w.nrrd") + "\"\n"},
      {{"--part=1/2", "--map=minmax", path("b%03d.mha"), "1", "3", path("w.ome.zarr")},
       "lamello: --map=minmax takes its window from every slice, which one part does not read: "
       "give the window (--map=window=LO,HI)\n"},
  };
  for (const auto& r : refusals) {
    const ToolRun run = runTool(r.arguments);
    EXPECT_EQ(run.exitStatus, 1) << r.says;
    EXPECT_EQ(run.err, r.says);
  }
}

// A store replaces the store of an earlier run whole; a folder that is no
// store is left alone, and the options of a store are refused for other
// outputs and where the store would not fit the memory allowed.
TEST_F(OmeZarr, IsReplacedWholeOrRefusedInOneLine) {
  writeSeries(".png", 20);
  ASSERT_EQ(runTool({"--quiet", "--chunks=4,4,4", path("s%03d.png"), "1", "20", path("v.ome.zarr")})
                .exitStatus,
            0);
  const ToolRun again =
      runTool({"--quiet", "--levels=1", path("s%03d.png"), "1", "3", path("v.ome.zarr")});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  ASSERT_EQ(runTool({"--quiet", path("s%03d.png"), "1", "3", path("v.nii")}).exitStatus, 0);
  expectStore("v.ome.zarr", "v.nii", 1);
  EXPECT_FALSE(fs::exists(path("v.ome.zarr/1")));
  for (const auto& entry : fs::directory_iterator(path(""))) {
    EXPECT_EQ(entry.path().filename().string().rfind(".lamello", 0), std::string::npos)
        << entry.path();
  }

  fs::create_directories(path("folder.ome.zarr/mine"));
  const ToolRun folder = runTool({"--quiet", path("s%03d.png"), "1", "3", path("folder.ome.zarr")});
  expectFailureReport(folder);
  EXPECT_NE(folder.err.find("Cannot replace " + path("folder.ome.zarr") + ": Is a directory"),
            std::string::npos)
      << folder.err;
  EXPECT_TRUE(fs::exists(path("folder.ome.zarr/mine")));

  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } refused[] = {
      {{"--chunks=4,4,4", path("s%03d.png"), "1", "3", path("v.nrrd")},
       "lamello: --chunks=4,4,4: only an .ome.zarr output takes it, not \"" + path("v.nrrd") +
           "\"\n"},
      {{"--memory=1M", path("s%03d.png"), "1", "20", path("w.ome.zarr")},
       "lamello: \"w.ome.zarr\" takes 25 MiB to write (1 planes of 9 x 6 at a time, and as many "
       "at every level), past the 1 MiB that --memory allows: --memory=25M allows it\n"},
      {{"--chunks=0,4,4", path("s%03d.png"), "1", "3", path("w.ome.zarr")},
       "lamello: --chunks=0,4,4: the chunk shape is Z,Y,X, three whole numbers from 1 to "
       "1048576\n"},
      {{"--compression=lzma", path("s%03d.png"), "1", "3", path("w.ome.zarr")},
       "lamello: --compression=lzma: the compression is one of blosc-zstd, blosc-lz4, zstd, gzip "
       "and "
       "none\n"},
      {{"--memory=12Q", path("s%03d.png"), "1", "3", path("w.ome.zarr")},
       "lamello: --memory=12Q: the memory is a whole number of bytes, or of K, M, G or T (512M, "
       "4G)\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.arguments.front());
    const ToolRun run = runTool(r.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, r.says);
    EXPECT_FALSE(fs::exists(path("w.ome.zarr")));
  }
}

// Killed after any rename of its chunks, its metadata or its commit, a run
// of some 20000 chunks leaves the earlier store whole or the new one whole,
// never a mix; the next run into the folder undoes a commit cut short, and
// keeps at most the staged store for --resume.
TEST_F(OmeZarr, AKilledRunLeavesTheEarlierStoreOrTheWholeNewOne) {
  writeImage(makeSlice(9, 6, 1).GetPointer(), path("one.png"));
  writeImage(makeSlice(9, 6, 2).GetPointer(), path("other.png"));
  fs::create_directory(path("out"));
  // A pattern without a conversion: one slice for every plane.
  const auto stack = [&](const std::string& slice, std::vector<std::string> environment) {
    RunOptions options;
    options.environment = std::move(environment);
    options.environment.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM_PATH);
    return runTool({"--quiet", "--chunks=1,1,1", path(slice), "1", "320", path("out/v.ome.zarr")},
                   options, 120);
  };
  ASSERT_EQ(stack("one.png", {}).exitStatus, 0);
  const auto earlier = filesOf(path("out/v.ome.zarr"));
  ASSERT_EQ(stack("other.png", {}).exitStatus, 0);
  const auto later = filesOf(path("out/v.ome.zarr"));
  ASSERT_GE(later.size(), 19000u);
  // Each chunk and metadata file is renamed into place once, then the
  // commit renames: the first renames, some on the way, the last ones.
  const std::size_t renames = later.size() + 2;
  std::vector<std::size_t> instants = {1, 3, renames - 2, renames - 1, renames};
  for (std::size_t seed = 1; seed <= 2; ++seed) {
    instants.push_back(4 + (seed * 2654435761u) % (renames - 8));
  }
  for (const std::size_t n : instants) {
    SCOPED_TRACE("killed after rename " + std::to_string(n));
    ASSERT_EQ(stack("one.png", {}).exitStatus, 0);
    const ToolRun killed =
        stack("other.png", {"LAMELLO_TEST_FAULT=after:" + std::to_string(n) + ":kill"});
    EXPECT_EQ(killed.signal, SIGKILL);
    const ToolRun next = runTool({"--quiet", path("one.png"), "1", "3", path("out/w.nrrd")});
    ASSERT_EQ(next.exitStatus, 0) << next.err;
    fs::remove(path("out/w.nrrd"));
    const auto left = filesOf(path("out/v.ome.zarr"));
    EXPECT_TRUE(left == earlier || left == later) << left.size() << " files";
    std::size_t staged = 0;
    for (const auto& entry : fs::directory_iterator(path("out"))) {
      const std::string name = entry.path().filename().string();
      staged += name.rfind(".lamello-staging-", 0) == 0 ? 1 : 0;
      EXPECT_TRUE(name == "v.ome.zarr" || name.rfind(".lamello-staging-", 0) == 0) << name;
    }
    EXPECT_LE(staged, 1u);
  }
}

// A run stopped by a signal keeps its staged store; the same command with
// --resume then writes what an uninterrupted run writes, keeping the chunks
// that hold what it computes, and writing again one that was damaged.
TEST_F(OmeZarr, AStoppedRunIsResumedChunkByChunk) {
  writeSeries(".png", 20);
  fs::create_directory(path("out"));
  const std::vector<std::string> command = {
      "--quiet", "--chunks=2,4,4", path("s%03d.png"), "1", "20", path("out/v.ome.zarr")};
  ASSERT_EQ(runTool(command).exitStatus, 0);
  const auto whole = filesOf(path("out/v.ome.zarr"));
  fs::remove_all(path("out/v.ome.zarr"));
  std::size_t chunks = 0;
  for (const auto& [name, bytes] : whole) {
    chunks += fs::path(name).filename().string()[0] != '.' ? 1 : 0;
  }
  // Stopped after some chunks and after most.
  for (const unsigned stopAt : {15u, 60u}) {
    SCOPED_TRACE("stopped at rename " + std::to_string(stopAt));
    RunOptions stopped;
    stopped.environment = {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH,
                           "LAMELLO_TEST_FAULT=after:" + std::to_string(stopAt) + ":term"};
    const ToolRun stop = runTool(command, stopped);
    EXPECT_EQ(stop.exitStatus, 1);
    EXPECT_EQ(stop.err, "lamello: terminated (SIGTERM); the output was not written\n"
                        "lamello: the chunks written are kept: the same command with --resume "
                        "goes on from them\n");
    EXPECT_FALSE(fs::exists(path("out/v.ome.zarr")));
    // One chunk the stopped run wrote, damaged while it waited.
    for (const auto& entry : fs::recursive_directory_iterator(path("out"))) {
      if (entry.is_regular_file() && entry.path().filename() == "0" &&
          entry.path().parent_path().filename() == "0") {
        writeBytes(entry.path().string(), "not a chunk");
        // And what a writer killed before its rename leaves.
        writeBytes(entry.path().string() + ".partial-0123456789abcdef", "half a chunk");
        break;
      }
    }
    std::vector<std::string> resumed = command;
    resumed.insert(resumed.begin(), "--resume");
    const ToolRun run = runTool(resumed);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.rfind("lamello: resumed \"v.ome.zarr\": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" of " + std::to_string(chunks) + " chunks were kept\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(": 0 of"), std::string::npos) << run.err;
    EXPECT_TRUE(filesOf(path("out/v.ome.zarr")) == whole);
    fs::remove_all(path("out/v.ome.zarr"));
  }
  // Nothing stopped: said, and the store written afresh.
  std::vector<std::string> resumed = command;
  resumed.insert(resumed.begin(), "--resume");
  const ToolRun fresh = runTool(resumed);
  ASSERT_EQ(fresh.exitStatus, 0);
  EXPECT_EQ(fresh.err,
            "lamello: nothing to resume for \"" + path("out/v.ome.zarr") + "\"; starting afresh\n");
  EXPECT_TRUE(filesOf(path("out/v.ome.zarr")) == whole);
}

} // namespace
