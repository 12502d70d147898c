/*
 * Pulls the shell commands out of the README and looks each one up, by its exact text, in a table
 * that gives either a command to run here or the name of what runs it elsewhere. The test writes
 * the slices first, since the commands name them by relative paths, then runs the commands in
 * README order through /bin/sh in one scratch folder. Their outputs stay in that folder, so the
 * checks after the loop can look for the files and compare the planes of one volume.
 */
#include "dicom_fixtures.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include "gdcmAttribute.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The commands the README shows: the lines after "$ " in its code blocks,
// with the lines that continue them, and every line of its ```sh blocks.
std::vector<std::string> readmeCommands() {
  // A README that cannot be opened gives an empty list rather than an error here; the test then
  // fails on the outputs that no command has made.
  std::ifstream readme(LAMELLO_SOURCE_DIR "/README.md");
  std::vector<std::string> commands;
  bool inBlock = false;
  bool shell = false;
  bool continuing = false;
  for (std::string line; std::getline(readme, line);) {
    // A fence both opens and closes a block, so shell is worked out afresh at each: "```sh" sets
    // it, and the closing "```" clears it because inBlock has just become false. A block with
    // another language tag still counts, but only for its "$ " lines.
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
      shell = inBlock && line == "```sh";
      continuing = false;
      continue;
    }
    if (!inBlock) {
      continue;
    }
    // This branch comes before the one for continuations, so in an sh block an indented line is a
    // command of its own; lines are joined only in the other blocks.
    if (line.rfind("$ ", 0) == 0 || (shell && !line.empty())) {
      commands.push_back(line.rfind("$ ", 0) == 0 ? line.substr(2) : line);
      continuing = true;
    } else if (continuing && line.rfind("  ", 0) == 0) {
      // The newline and the indent are kept, so a table key for such a command has to contain them
      // too.
      commands.back() += "\n" + line;
    } else {
      // Output printed below a command ends it; indented lines further down in that output are
      // then not taken for part of the command.
      continuing = false;
    }
  }
  return commands;
}

// How each command of the README is tried: the shell command run in a
// folder of slices named as it names them (on a smaller series where the
// README's is large: the same names, outputs and options, and past the same
// limits of the output's header), or which other test runs it.
struct Example {
  // Handed to sh -c as it stands. When empty, the command is not run here and elsewhere must say
  // what does run it.
  std::string run;
  std::string elsewhere;
};

// The keys are the README's text to the letter, with trailing comments and runs of spaces but
// without a leading "sudo ", which the test strips. A change to a command in the README needs the
// same change here.
const std::map<std::string, Example>& examples() {
  // Built once and returned by reference, so the find() and end() that the test takes from two
  // calls belong to the same map.
  static const std::map<std::string, Example> table = {
      {"scripts/demo   # installs what is missing, builds, stacks a 16-slice demo series",
       {"", "the demo's own run of the build (scripts/demo), as CI runs it"}},
      {"scripts/test   # installs what is missing, builds, runs the whole test suite",
       {"", "the test command itself, which CI runs"}},
      {"scripts/build", {"", "scripts/test, which builds through it"}},
      {"(cd build && cpack -G DEB)", {"", "DebianPackage.InstallsAWorkingToolAndItsManPage"}},
      {"apt install ./build/lamello_0.1.0_amd64.deb",
       {"", "DebianPackage.InstallsAWorkingToolAndItsManPage, which unpacks it"}},
      {"cmake --install build            # or: cmake --install build --prefix ~/.local",
       {"cmake --install \"$BUILD\" --prefix \"$PWD/prefix\" > /dev/null && "
        "prefix/bin/lamello --quiet 'scan/slice%03d.png' 1 3 prefix.nrrd",
        ""}},
      {"lamello scan/slice%03d.png 1 120 scan.nii.gz",
       {"lamello scan/slice%03d.png 1 120 scan.nii.gz", ""}},
      {"ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=4 lamello 'IM-0001-%04d.dcm' 1 200 ct.nrrd",
       {"ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=4 lamello 'IM-0001-%04d.dcm' 1 200 ct.nrrd", ""}},
      {"lamello 'stack/z%d.tif' 0 499 stack.tif > /dev/null || exit 1",
       {"lamello 'stack/z%d.tif' 0 499 stack.tif > /dev/null || exit 1", ""}},
      {"lamello --quiet --type=uint16 'stack/z%04d.tif' 0 499 stack.nii.gz",
       {"lamello --quiet --type=uint16 'stack/z%04d.tif' 0 499 stack.nii.gz", ""}},
      {"lamello --quiet --type=uint16 --chunks=32,256,256 'stack/z%04d.tif' 0 499 stack.ome.zarr",
       {"lamello --quiet --type=uint16 --chunks=32,256,256 'stack/z%04d.tif' 0 499 "
        "stack.ome.zarr && test -f stack.ome.zarr/0/.zarray",
        ""}},
      {"lamello --map=window=-160,240 'CT/IM-0001-%04d.dcm' 1 300 ct-window.nrrd",
       {"lamello --map=window=-160,240 'CT/IM-0001-%04d.dcm' 1 300 ct-window.nrrd", ""}},
      {"lamello --quiet --folder=mr --type=native mr.nii.gz",
       {"lamello --quiet --folder=mr --type=native mr.nii.gz", ""}},
      {"lamello --quiet --folder=study --series=each --sidecar --type=native study.nii.gz",
       {"lamello --quiet --folder=study --series=each --sidecar --type=native study.nii.gz", ""}},
      {"mpirun -n 4 --bind-to none lamello-mpi --quiet 'stack/z%05d.png' 0 19999 stack.nrrd",
       {"mpirun -n 4 --bind-to none lamello-mpi --quiet 'stack/z%05d.png' 0 1999 stack.nrrd", ""}},
      {"mpirun --hostfile nodes -n 16 --map-by node --bind-to none lamello-mpi 'z%05d.tif' 0 "
       "99999 v.nii.gz",
       {"mpirun --hostfile nodes -n 16 --map-by node --bind-to none lamello-mpi 'z%05d.tif' 0 "
        "32999 v.nii.gz > /dev/null",
        ""}},
      {"srun --mpi=pmix -N 8 --ntasks-per-node=2 --cpus-per-task=16 lamello-mpi --type=uint16 "
       "'z%05d.tif' 0 99999 v.nii",
       {"", "Slurm.ReadmeCommandsRunUnderARealScheduler"}},
      {"srun --mpi=pmix lamello-mpi --resume 'z%05d.tif' 0 99999 v.nii      # after a time limit",
       {"", "Slurm.ReadmeCommandsRunUnderARealScheduler"}},
      {"cat stack-part.sh", {"", "Slurm.ReadmeCommandsRunUnderARealScheduler, with its script"}},
      {"job=$(sbatch --parsable stack-part.sh)",
       {"", "Slurm.ReadmeCommandsRunUnderARealScheduler"}},
      {"sbatch --dependency=afterok:$job --wrap \"lamello --quiet --finish --type=uint16 "
       "'z%05d.tif' 0 99999 v.ome.zarr\"",
       {"", "Slurm.ReadmeCommandsRunUnderARealScheduler"}},
  };
  return table;
}

class ReadmeExamples : public ScratchTest {
protected:
  // The slices the examples name, each kind in its folder.
  void writeFixtures() {
    fs::create_directories(path("scan"));
    fs::create_directories(path("stack"));
    fs::create_directories(path("CT"));
    fs::create_directories(path("mr"));
    char name[64];
    for (unsigned i = 1; i <= 120; ++i) {
      std::snprintf(name, sizeof name, "scan/slice%03u.png", i);
      writeSliceFile(makeSlice(9, 6, i), path(name));
    }
    // Each slice is written under two names, as the README uses both 'z%d' and 'z%04d': slice 7 is
    // z7.tif and z0007.tif.
    for (unsigned i = 0; i < 500; ++i) {
      std::snprintf(name, sizeof name, "stack/z%u.tif", i);
      writeSliceFile(makeSlice(9, 6, i), path(name));
      std::snprintf(name, sizeof name, "stack/z%04u.tif", i);
      writeSliceFile(makeSlice(9, 6, i), path(name));
    }
    for (unsigned i = 0; i < 2000; ++i) {
      std::snprintf(name, sizeof name, "stack/z%05u.png", i);
      writeSliceFile(makeSlice(9, 6, i), path(name));
    }
    // Past NIfTI-1's 32767 planes, as the README's 100000 are.
    for (unsigned i = 0; i < 33000; ++i) {
      // These go in the scratch folder itself, as the command names no folder. The last is
      // z32999.tif, the end index the table's mpirun example asks for.
      std::snprintf(name, sizeof name, "z%05u.tif", i);
      writeSliceFile(makeSlice(9, 6, i), path(name));
    }
    for (unsigned i = 1; i <= 300; ++i) {
      std::snprintf(name, sizeof name, "IM-0001-%04u.dcm", i);
      // The ct.nrrd example reads 1 to 200 from the scratch folder and the window example 1 to 300
      // from CT, so the first 200 slices are written to both.
      if (i <= 200) {
        writeMrSlice(makeSlice(9, 6, i), 1.5 * i, path(name));
      }
      writeMrSlice(makeSlice(9, 6, i), 1.5 * i, path(std::string("CT/") + name));
    }
    // A scanner's folder: names that are UIDs, in no order of the slices.
    // A study: that series as number 2, and a series 3 of 4 slices.
    fs::create_directories(path("study"));
    for (unsigned i = 1; i <= 16; ++i) {
      // Slice 1 ends in 7919 and slice 2 in 15838, so sorting the names as text puts slice 2
      // first. The 16 names are distinct, which matters because study holds them all.
      const std::string name = "1.2.826.0.1." + std::to_string((i * 7919) % 104729);
      const bool mr = i <= 12;
      const std::string file = path((mr ? "mr/" : "study/") + name);
      writeMrSlice(makeSlice(9, 6, i), 1.5 * i, file);
      // Instance number, series UID and series number. The series numbers 2 and 3 are the ones in
      // the expected names study_s002 and study_s003.
      editDataSet(file, [i, mr](gdcm::DataSet& dataSet) {
        dataSet.Replace(gdcm::Attribute<0x0020, 0x0013>{static_cast<int>(i)}.GetAsDataElement());
        dataSet.Replace(gdcm::Attribute<0x0020, 0x000e>{mr ? "1.2.826.0.1.3680043.8.498.7"
                                                           : "1.2.826.0.1.3680043.8.498.8"}
                            .GetAsDataElement());
        dataSet.Replace(gdcm::Attribute<0x0020, 0x0011>{mr ? 2 : 3}.GetAsDataElement());
      });
      // Copied only after the edit, so that the study's copy carries the same series tags.
      if (mr) {
        fs::copy_file(file, path("study/" + name));
      }
    }
    // Offers the 16 slots that the example with --hostfile asks for by -n 16.
    std::ofstream(path("nodes")) << "localhost slots=16\n";
  }

  RunOptions shellOptions() const {
    RunOptions options;
    options.program = "/bin/sh";
    options.workingDirectory = path("");
    // The folder of lamello-mpi goes first in PATH, so the bare tool names in the commands are
    // looked up there before anywhere else. Its parent becomes BUILD, which the cmake --install
    // example uses: /b/bin/lamello-mpi gives /b/bin and /b.
    const std::string bin = fs::path(LAMELLO_MPI_PATH).parent_path().string();
    // getenv returns null when PATH is unset, and a null pointer must not reach the string
    // concatenation below.
    const char* const inherited = std::getenv("PATH");
    options.environment = {"PATH=" + bin + ":" + (inherited ? inherited : "/usr/bin:/bin"),
                           "BUILD=" + fs::path(bin).parent_path().string(),
                           // As the cluster tests run mpirun.
                           "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
                           "OMPI_MCA_btl_vader_single_copy_mechanism=none",
                           "OMPI_MCA_rmaps_base_oversubscribe=1", "OMPI_MCA_pml=ob1",
                           "OMPI_MCA_mca_base_component_disable_dlclose=1",
                           "PMIX_MCA_mca_base_component_disable_dlclose=1"};
    return options;
  }
};

// Every command the README shows runs as it says, on slices named as it
// names them, or is named here with the test that runs it: a command added
// to the README without a way to try it fails this test.
TEST_F(ReadmeExamples, EveryCommandRuns) {
  writeFixtures();
  for (const std::string& command : readmeCommands()) {
    SCOPED_TRACE(command);
    const std::string shown = command.rfind("sudo ", 0) == 0 ? command.substr(5) : command;
    const auto example = examples().find(shown);
    // An assertion, not an expectation: the lines below dereference the iterator, which end() does
    // not allow.
    ASSERT_NE(example, examples().end()) << "a README command that no test runs";
    if (example->second.run.empty()) {
      EXPECT_FALSE(example->second.elsewhere.empty());
      continue;
    }
    const ToolRun run = runTool({"-c", example->second.run}, shellOptions(), 120);
    // A command that fails does not stop the loop, so one run reports all the failing ones.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
  }
  // What the examples say they make.
  for (const char* output :
       {"scan.nii.gz", "ct.nrrd", "stack.tif", "stack.nii.gz", "ct-window.nrrd", "mr.nii.gz",
        "stack.nrrd", "v.nii.gz", "study_s002.nii.gz", "study_s002.json", "study_s003.nii.gz",
        "study_s003.json"}) {
    // stack.ome.zarr is a folder and would fail this check; its own command tests for a file
    // inside it.
    EXPECT_TRUE(fs::is_regular_file(path(output))) << output;
  }
  // The loop keeps no command's output, so the first example is run again, to another file name,
  // to check that it lists the slices from the first to the last.
  const ToolRun scan =
      runTool({"-c", "lamello scan/slice%03d.png 1 120 again.nii.gz"}, shellOptions());
  EXPECT_EQ(scan.out.rfind("File: scan/slice001.png\nFile: scan/slice002.png\n", 0), 0u);
  EXPECT_NE(scan.out.find("File: scan/slice120.png\n"), std::string::npos);
  // The folder's slices stacked in the order of their positions.
  std::vector<SliceImage::Pointer> planes;
  // The mr folder holds slices 1 to 12 at positions 1.5 to 18, so position order is the order of
  // i, while order by file name would not start with slice 1.
  for (unsigned i = 1; i <= 12; ++i) {
    planes.push_back(makeSlice(9, 6, i));
  }
  expectPlanes(readImage(path("mr.nii.gz")), planes);
}

} // namespace
