#include "expected_handlers.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string usageText =
    "Usage: \n" + toolPath() + " pattern firstSliceValue lastSliceValue outputImageFile\n";

using CommandLine = ScratchTest;

TEST(Usage, TooFewArgumentsPrintUsageOnly) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"s%03d.png", "1", "3"}}) {
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usageText);
  }
}

TEST_F(CommandLine, StacksPngSlicesInListOrder) {
  const auto slices = writeSeries(".png", 3);
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, listing(1, 3, ".png"));
  EXPECT_EQ(run.err, "");
  expectPlanes(readImage(path("volume.mha")), slices);
}

TEST_F(CommandLine, IgnoresArgumentsAfterTheFourth) {
  const auto slices = writeSeries(".png", 2);
  const ToolRun run =
      runTool({path("s%03d.png"), "2", "2", path("volume.mha"), "extra", "--ignored"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, listing(2, 2, ".png"));
  expectPlanes(readImage(path("volume.mha")), {slices[1]});
}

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
  std::ofstream(path("volume.mha")) << "earlier volume";
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_EQ(run.out, listing(1, 3, ".png"));
  EXPECT_NE(run.err.find("s002.png"), std::string::npos) << run.err;
  // A failed read leaves an existing output as it was.
  EXPECT_EQ(fileContents(path("volume.mha")), "earlier volume");
}

TEST_F(CommandLine, FirstGreaterThanLastListsNothing) {
  writeSeries(".png", 3);
  const ToolRun run = runTool({path("s%03d.png"), "3", "1", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
}

TEST_F(CommandLine, UnknownOutputSuffixListsTheHandlersInRegistrationOrder) {
  writeSeries(".png", 2);
  const ToolRun run = runTool({path("s%03d.png"), "1", "2", path("volume.xyz")});
  expectFailureReport(run);
  EXPECT_EQ(triedHandlers(run.err), handlersInOrder);
}

// Arguments the library would misuse are refused before any name is made.
TEST_F(CommandLine, RefusesUnsafeArgumentsInOneLine) {
  writeSeries(".png", 1);
  const std::string out = path("volume.mha");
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
  };
  for (const auto& c : cases) {
    const ToolRun run = runTool(c.arguments);
    EXPECT_EQ(run.exitStatus, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err.rfind("lamello: " + c.message, 0), 0u) << run.err;
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// libpng aborts on this one; the report still names the slice.
TEST_F(CommandLine, CodecAbortOnACutPngBecomesAFailure) {
  writeSeries(".png", 3);
  std::filesystem::resize_file(path("s002.png"), 8);
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, listing(1, 3, ".png"));
  EXPECT_NE(run.err.find("lamello: a format library aborted the run while reading \"" +
                         path("s002.png") + "\""),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
}

} // namespace
