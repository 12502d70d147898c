#include "slice_fixtures.h"
#include "table_handlers.h"
#include "tool_run.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// Compared whole, so the space after "Usage:" and the line break behind it count. The string is
// built during static initialisation: toolPath() runs before main and cannot depend on set-up done
// there.
const std::string usageText =
    "Usage: \n" + toolPath() + " pattern firstSliceValue lastSliceValue outputImageFile\n";

using CommandLine = ScratchTest;

// Needs no scratch folder: the argument count alone decides, so the pattern may name files that do
// not exist. The second list is one operand short of the four.
TEST(Usage, TooFewArgumentsPrintUsageOnly) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"s%03d.png", "1", "3"}}) {
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usageText);
  }
}

// PNG is lossless, so the planes can be compared with the slices as they were before writing.
TEST_F(CommandLine, StacksPngSlicesInListOrder) {
  const auto slices = writeSeries(".png", 3);
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, listing(1, 3, ".png"));
  EXPECT_EQ(run.err, "");
  expectPlanes(readImage(path("volume.mha")), slices);
}

// The range 2 to 2 gives a single plane, and slices[1] is s002.png because the files count from 1
// and the vector from 0. In front of the operands an unknown option is refused; behind the fourth
// it must have no effect.
TEST_F(CommandLine, IgnoresArgumentsAfterTheFourth) {
  const auto slices = writeSeries(".png", 2);
  const ToolRun run =
      runTool({path("s%03d.png"), "2", "2", path("volume.mha"), "extra", "--ignored"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, listing(2, 2, ".png"));
  expectPlanes(readImage(path("volume.mha")), {slices[1]});
}

// Numbers 4, 5 and 6 all give the name s001.png, hence three listed lines and three equal planes.
// The numbers need not match a file when the pattern has no place for them.
TEST_F(CommandLine, PatternWithoutConversionRepeatsOneSlice) {
  const auto slices = writeSeries(".png", 1);
  const ToolRun run = runTool({path("s001.png"), "4", "6", path("volume.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(linesOf(run.out).size(), 3u);
  expectPlanes(readImage(path("volume.mha")), {slices[0], slices[0], slices[0]});
}

TEST_F(CommandLine, MissingMiddleSliceFailsAfterTheFullListing) {
  writeSeries(".png", 3);
  std::filesystem::remove(path("s002.png"));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool starts.
  std::ofstream(path("volume.mha")) << "earlier volume";
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_EQ(run.out, listing(1, 3, ".png"));
  EXPECT_NE(run.err.find("s002.png"), std::string::npos) << run.err;
  // A failed read leaves an existing output as it was.
  EXPECT_EQ(fileContents(path("volume.mha")), "earlier volume");
}

// Counting from 3 up to 1 yields no names. That has to end as a failure with no output file, not
// as a volume without planes.
TEST_F(CommandLine, FirstGreaterThanLastListsNothing) {
  writeSeries(".png", 3);
  const ToolRun run = runTool({path("s%03d.png"), "3", "1", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
}

// Both slices exist and are readable, so the suffix is the only reason left for the run to fail.
TEST_F(CommandLine, UnknownOutputSuffixListsTheHandlersInRegistrationOrder) {
  writeSeries(".png", 2);
  const ToolRun run = runTool({path("s%03d.png"), "1", "2", path("volume.xyz")});
  expectFailureReport(run);
  EXPECT_EQ(triedHandlers(run.err), tableHandlers());
}

// Arguments the library would misuse are refused before any name is made.
TEST_F(CommandLine, RefusesUnsafeArgumentsInOneLine) {
  // Four slices, because in the shell expansion case below s004.png stands where the output
  // belongs. Its bytes are kept to show that the refusal came before anything was written over it.
  writeSeries(".png", 4);
  const std::string slice4 = fileContents(path("s004.png"));
  const std::string out = path("volume.mha");
  const std::string expanded = "\" names a file: the pattern was probably expanded by the shell "
                               "and must be quoted";
  // The refused conversions would make a printf-style call read or write what it was not given: %s
  // takes the number for a pointer, %n stores through one, %d%d and %*d consume a second argument.
  // 4294967296 is 2^32, one more than a 32-bit unsigned number holds.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"s%s.png", "1", "2", out}, "pattern \"s%s.png\": "},
      {{"s%n.png", "1", "2", out}, "pattern \"s%n.png\": "},
      {{"s%d%d.png", "1", "2", out}, "pattern \"s%d%d.png\": "},
      {{"s%*d.png", "1", "2", out}, "pattern \"s%*d.png\": "},
      {{"s%1$d.png", "1", "2", out}, "pattern \"s%1$d.png\": "},
      {{"s%", "1", "2", out}, "pattern \"s%\": "},
      {{"s%03d.png", "-1", "2", out}, "firstSliceValue \"-1\": "},
      {{"s%03d.png", "1", "-1", out}, "lastSliceValue \"-1\": "},
      {{"s%03d.png", "1", "4294967296", out}, "lastSliceValue \"4294967296\": "},
      // What the shell makes of an unquoted s*.png: the fourth slice would be the output.
      {{path("s001.png"), path("s002.png"), path("s003.png"), path("s004.png")},
       "firstSliceValue \"" + path("s002.png") + expanded},
      {{"s%03d.png", "1", path("s003.png"), out},
       "lastSliceValue \"" + path("s003.png") + expanded},
  };
  for (const auto& c : cases) {
    const ToolRun run = runTool(c.arguments);
    EXPECT_EQ(run.exitStatus, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Where the expected message stops at a colon, the wording of the reason stays free.
    EXPECT_EQ(run.err.rfind("lamello: " + c.message, 0), 0u) << run.err;
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  // Comparing inside EXPECT_TRUE keeps the binary contents of the PNG out of the failure message.
  EXPECT_TRUE(fileContents(path("s004.png")) == slice4);
}

// Help and version go to standard output with status 0, whatever follows.
TEST(Options, HelpAndVersionPrintOnStandardOutput) {
  const ToolRun version = runTool({"--version", "s%03d.png"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "lamello " LAMELLO_VERSION "\n");
  EXPECT_EQ(version.err, "");
  const ToolRun help = runTool({"--quiet", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("Usage: lamello [OPTION]... pattern firstSliceValue lastSliceValue "
                           "outputImageFile\n",
                           0),
            0u);
  for (const char* option :
       {"--type=", "--map=", "--files=", "--threads=", "--level=", "--quiet"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
}

// An unknown option or a malformed value is refused in one line before the
// listing; options without their operands give the usage text.
TEST_F(CommandLine, MalformedOptionsAreRefusedBeforeTheListing) {
  writeSeries(".png", 2);
  const std::string out = path("v.mha");
  const std::vector<std::string> slices = {path("s%03d.png"), "1", "2", out};
  const struct {
    std::string option;
    std::string message;
  } cases[] = {
      {"--colour", "unknown option --colour; lamello --help lists them"},
      {"--type", "--type: needs a value: --type=..."},
      {"--type=", "--type: needs a value: --type=..."},
      {"--type=uint9", "--type=uint9: the type is one of "},
      {"--type=UINT8", "--type=UINT8: the type is one of "},
      {"--map=shift", "--map=shift: the map is one of "},
      {"--map=shift=x", "--map=shift=x: shift=N takes a number of bits"},
      {"--map=shift=-1", "--map=shift=-1: shift=N takes a number of bits"},
      {"--map=shift=64", "--map=shift=64: shift=N takes a number of bits"},
      {"--map=window=10", "--map=window=10: window=LO,HI takes two numbers, LO below HI"},
      {"--map=window=10,10", "--map=window=10,10: window=LO,HI takes two numbers"},
      {"--map=window=1,nan", "--map=window=1,nan: window=LO,HI takes two numbers"},
      {"--threads=0", "--threads=0: the thread count is a whole number from 1 to 4096"},
      {"--threads=2x", "--threads=2x: the thread count is a whole number"},
      {"--level=0", "--level=0: the level is a whole number from 1 (fastest) to 9 (smallest)"},
      {"--level=10", "--level=10: the level is a whole number from 1"},
      {"--level=6x", "--level=6x: the level is a whole number from 1"},
      {"--quiet=yes", "--quiet: takes no value"},
      {"--resume", "--resume: only lamello-mpi goes on from a stopped run (lamello does into an "
                   ".ome.zarr store)"},
      {"--mpi-io", "--mpi-io: only lamello-mpi writes through MPI-IO"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{c.option};
    arguments.insert(arguments.end(), slices.begin(), slices.end());
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, 1) << c.option;
    EXPECT_EQ(run.out, "") << c.option;
    EXPECT_EQ(run.err.rfind("lamello: " + c.message, 0), 0u) << run.err;
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
  }
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--quiet"},
                                                    {"--quiet", path("s%03d.png"), "1", "2"},
                                                    {"--files=-"}}) {
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usageText);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A known option after the pattern is refused, wherever it stands, before
// the listing; after "--" it is an operand, and unknown words after the
// operands stay ignored.
TEST_F(CommandLine, AnOptionAfterTheOperandsIsRefused) {
  writeSeries(".png", 2);
  const std::string out = path("v.mha");
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{path("s%03d.png"), "1", "2", out, "--type=native"},
       "--type=native: options go before the pattern"},
      {{path("s%03d.png"), "1", "2", out, "extra", "--quiet"},
       "--quiet: options go before the pattern"},
      {{path("s%03d.png"), "--threads=2", "1", "2", out}, "--threads=2: options go before"},
      {{"--files=" + path("list"), out, "--map=minmax"},
       "--map=minmax: options go before the output name"},
  };
  writeBytes(path("list"), path("s001.png") + "\n");
  for (const auto& c : cases) {
    const ToolRun run = runTool(c.arguments);
    expectOneLineReport(run, c.message);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  const ToolRun run = runTool({"--", path("s%03d.png"), "1", "2", out, "--type=native"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
}

// "--" ends the options, and --quiet and --threads leave the volume as it
// is without them.
TEST_F(CommandLine, QuietAndThreadsChangeNothingButTheListing) {
  writeSeries(".png", 3);
  const std::vector<std::string> slices = {path("s%03d.png"), "1", "3"};
  const ToolRun plain = runTool({slices[0], slices[1], slices[2], path("plain.nrrd")});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  const struct {
    std::vector<std::string> options;
    std::string listing;
  } cases[] = {
      {{"--quiet"}, ""},
      {{"--threads=1", "--"}, listing(1, 3, ".png")},
      {{"--threads=3", "--quiet", "--"}, ""},
  };
  // Each case writes over v.nrrd, so the exit status is asserted before the comparison: a file
  // left by the case before would compare equal.
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), slices.begin(), slices.end());
    arguments.push_back(path("v.nrrd"));
    const ToolRun run = runTool(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, c.listing);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fileContents(path("v.nrrd")) == fileContents(path("plain.nrrd")));
  }
}

// --level changes how hard the .gz outputs are deflated, not what they
// inflate to; the default comes within 3 % of gzip -6's size.
TEST_F(CommandLine, EveryLevelInflatesToTheSameVolume) {
  // Several deflate blocks of slices with runs and noise.
  for (unsigned i = 1; i <= 40; ++i) {
    writeImage(makeSlice(256, 256, i).GetPointer(), path(sliceName(i, ".png")));
  }
  for (const std::string suffix : {".nii.gz", ".gipl.gz"}) {
    std::string inflated;
    for (const std::string level : {"", "--level=1", "--level=2", "--level=9"}) {
      std::vector<std::string> arguments = {"--quiet", path("s%03d.png"), "1", "40",
                                            path("v" + level + suffix)};
      if (!level.empty()) {
        arguments.insert(arguments.begin(), level);
      }
      const ToolRun run = runTool(arguments);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      const std::string volume = gunzippedContents(path("v" + level + suffix));
      if (level.empty()) {
        inflated = volume;
        // gzip -6 of the same bytes, as zlib makes it.
        uLongf bound = compressBound(static_cast<uLong>(volume.size()));
        std::string gzipSix(bound, '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(gzipSix.data()), &bound,
                            reinterpret_cast<const Bytef*>(volume.data()),
                            static_cast<uLong>(volume.size()), 6),
                  Z_OK);
        EXPECT_LE(static_cast<double>(fileContents(path("v" + suffix)).size()), 1.03 * bound)
            << suffix;
      }
      EXPECT_TRUE(volume == inflated) << suffix << " " << level;
    }
  }
}

// A list of names, from a file or from standard input, is listed, checked
// and stacked in its order as the names of a pattern are.
TEST_F(CommandLine, FilesListTheSlicesInTheirOrder) {
  const auto slices = writeSeries(".png", 3);
  const std::string names = path("s003.png") + "\n" + path("s001.png") + "\n" + path("s002.png");
  std::ofstream(path("list.txt")) << names << "\n";
  const std::string expected = "File: " + path("s003.png") + "\nFile: " + path("s001.png") +
                               "\nFile: " + path("s002.png") + "\n";
  RunOptions piped;
  piped.standardInput = names;
  for (const auto& [arguments, options] :
       {std::pair{std::vector<std::string>{"--files=" + path("list.txt"), path("v.mha")},
                  RunOptions{}},
        std::pair{std::vector<std::string>{"--files=-", path("v.mha"), "ignored"}, piped}}) {
    const ToolRun run = runTool(arguments, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    expectPlanes(readImage(path("v.mha")), {slices[2], slices[0], slices[1]});
  }
  const struct {
    std::string list;
    std::string message;
  } refusals[] = {
      {"", "the slice list on standard input names no slice"},
      {path("s001.png") + "\n\n" + path("s002.png"),
       "the slice list on standard input has an empty line 2"},
      {path("s001.png") + std::string("\0", 1), "the slice list on standard input holds a NUL"},
      {path("s001.png") + "\r\n" + path("s002.png") + "\r\n",
       "the slice list on standard input has a carriage return at the end of line 1 (Windows "
       "line ends)"},
      {path("s001.png") + "\n" + path("s002.png") + "\r",
       "the slice list on standard input has a carriage return at the end of line 2"},
  };
  for (const auto& c : refusals) {
    RunOptions input;
    input.standardInput = c.list;
    const ToolRun run = runTool({"--files=-", path("w.mha")}, input);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("lamello: " + c.message, 0), 0u) << run.err;
  }
  const ToolRun missing = runTool({"--files=" + path("none.txt"), path("w.mha")});
  EXPECT_EQ(missing.err, "lamello: the slice list \"" + path("none.txt") +
                             "\" cannot be opened: No such file or directory\n");
  // The output is checked against the listed slices too.
  const ToolRun onto = runTool({"--files=" + path("list.txt"), path("s001.png")});
  EXPECT_EQ(onto.exitStatus, 1);
  EXPECT_TRUE(fileContents(path("s001.png")) != "");
  EXPECT_FALSE(std::filesystem::exists(path("w.mha")));
}

// Slice numbers that name no file keep the atoi rule, as does a number
// alone that a file is named by; a number followed by text that names a
// file is what the shell made of an unquoted pattern over slices whose names
// start with digits.
TEST_F(CommandLine, SliceNumbersNamingNoFileKeepTheAtoiRule) {
  writeSeries(".png", 1);
  // Under the atoi rule "none" counts as 0, so the range 0 to 1 needs an s000.png.
  std::filesystem::copy_file(path("s001.png"), path("s000.png"));
  // Makes the last slice value "1" the name of an existing file too. It must still be taken as a
  // number.
  std::ofstream(path("1")) << "a file";
  RunOptions here;
  // The arguments are bare names, so the tool has to run inside the scratch folder for "1" and
  // "002.png" to name files there.
  here.workingDirectory = path("");
  const ToolRun run = runTool({"s%03d.png", "none", "1", "v.mha"}, here);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "File: s000.png\nFile: s001.png\n");
  // No file is called 1st, so the text behind the digit is dropped and the range is 0 to 1 again.
  const ToolRun text = runTool({"s%03d.png", "0", "1st", "w.mha"}, here);
  ASSERT_EQ(text.exitStatus, 0) << text.err;

  for (const char* digits : {"001", "002", "003", "004", "005"}) {
    std::filesystem::copy_file(path("s001.png"), path(std::string(digits) + ".png"));
  }
  const std::string slice4 = fileContents(path("004.png"));
  // By the atoi rule alone this would be a valid command: 001.png has no conversion, "002.png"
  // reads as 2 and "003.png" as 3, so two planes would be written over the slice 004.png and the
  // fifth name ignored.
  const ToolRun expanded = runTool({"001.png", "002.png", "003.png", "004.png", "005.png"}, here);
  expectOneLineReport(expanded, "firstSliceValue \"002.png\" names a file: the pattern was "
                                "probably expanded by the shell and must be quoted");
  EXPECT_EQ(expanded.out, "");
  EXPECT_TRUE(fileContents(path("004.png")) == slice4);
}

// An output that is one of the slices, by any name, is refused after the
// listing and before any slice is read.
TEST_F(CommandLine, AnOutputThatIsASliceIsRefused) {
  writeSeries(".png", 3);
  std::filesystem::create_hard_link(path("s002.png"), path("linked.png"));
  std::filesystem::create_symlink(path("s003.png"), path("pointing.png"));
  // The same name, a second name for the same file, and a link that leads to it. Comparing names
  // would catch only the first; the other two need the files themselves compared.
  for (const std::string output : {"s003.png", "linked.png", "pointing.png"}) {
    SCOPED_TRACE(output);
    const std::string before = fileContents(path(output));
    const ToolRun run = runTool({path("s%03d.png"), "1", "3", path(output)});
    expectOneLineReport(run, "outputImageFile \"" + path(output) + "\" is the slice file \"");
    EXPECT_EQ(run.out, listing(1, 3, ".png"));
    EXPECT_TRUE(fileContents(path(output)) == before);
  }
}

// A listing whose reader has gone away ends the run as SIGPIPE would, in one
// line, before any slice is read.
TEST_F(CommandLine, ListingWithoutAReaderEndsTheRun) {
  writeSeries(".png", 3);
  RunOptions piped;
  // Stands for a pipeline such as one into head, where the reading end closes before the tool has
  // finished writing.
  piped.stdoutReaderGone = true;
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("v.mha")}, piped);
  expectOneLineReport(run,
                      "stopped: its reader has gone away (SIGPIPE); the output was not written");
  EXPECT_FALSE(std::filesystem::exists(path("v.mha")));
}

// A codec that aborts the process (libpng does on some broken files) is the
// one-line report naming the slice, and a cut PNG is refused before libpng
// can abort on it.
TEST_F(CommandLine, CodecAbortBecomesAFailure) {
  writeSeries(".png", 3);
  RunOptions aborting;
  // The preloaded library aborts only when this variable is set; the stack overflow test below
  // loads the same library without it.
  aborting.environment = {std::string("LD_PRELOAD=") + OVERFLOW_SHIM_PATH, "LAMELLO_TEST_ABORT=1"};
  ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")}, aborting);
  // Signal 0 means that the tool ended by itself with a status, not that SIGABRT killed it.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, listing(1, 3, ".png"));
  EXPECT_NE(
      run.err.find("lamello: a format library aborted the run while reading \"" + path("s00")),
      std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
  // Eight bytes are exactly the PNG signature: the file still passes for a PNG but holds no chunk.
  // The run below goes without the preloaded library, so the refusal is the tool's own.
  std::filesystem::resize_file(path("s002.png"), 8);
  run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_NE(run.err.find("\"" + path("s002.png") + "\" is cut short"), std::string::npos)
      << run.err;
}

// A fault outside the reading of a slice (here in fsync, at the commit) is
// told with the object it was in, not laid on a format library, and an
// abort there as the run's.
TEST_F(CommandLine, AFaultOutsideTheSlicesNamesItsPlace) {
  // Not PNG slices, whose row decoder the shim replaces.
  writeSeries(".mha", 3);
  writeBytes(path("volume.nrrd"), "earlier");
  RunOptions faulting;
  faulting.environment = {std::string("LD_PRELOAD=") + OVERFLOW_SHIM_PATH, "LAMELLO_TEST_FAULT=1"};
  const ToolRun run = runTool({path("s%03d.mha"), "1", "3", path("volume.nrrd")}, faulting);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "lamello: the run crashed (invalid memory access or arithmetic fault) in " +
                         std::filesystem::path(OVERFLOW_SHIM_PATH).filename().string() + "\n");
  EXPECT_EQ(fileContents(path("volume.nrrd")), "earlier");
}

// A codec that overflows its thread's stack is still the one-line report
// naming the slice: the crash backstop runs on a stack of its own.
TEST_F(CommandLine, StackOverflowInACodecBecomesAFailure) {
  writeSeries(".png", 3);
  RunOptions overflowing;
  overflowing.environment = {std::string("LD_PRELOAD=") + OVERFLOW_SHIM_PATH};
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")}, overflowing);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  // An overflowing stack shows up as an invalid memory access, so the wording is that of a crash
  // and not of an abort. Unlike in the abort test, the report must open standard error and be its
  // only line.
  EXPECT_EQ(run.err.rfind("lamello: a format library crashed (invalid memory access or "
                          "arithmetic fault) while reading \"" +
                              path("s00"),
                          0),
            0u)
      << run.err;
  EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
}

} // namespace
