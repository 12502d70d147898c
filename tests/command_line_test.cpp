#include "expected_handlers.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include "itkPNGImageIO.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string usageText =
    "Usage: \n" + toolPath() + " pattern firstSliceValue lastSliceValue outputImageFile\n";

// The handler names that a failed handler lookup lists, in the order given.
std::vector<std::string> triedHandlers(const std::string& report) {
  std::vector<std::string> names;
  bool inList = false;
  for (const std::string& line : linesOf(report)) {
    if (line == "  Tried to create one of the following:") {
      inList = true;
    } else if (line == "  You probably failed to set a file suffix, or") {
      inList = false;
    } else if (inList) {
      names.push_back(line.substr(line.find_first_not_of(' ')));
    }
  }
  return names;
}

class CommandLine : public ScratchTest {
protected:
  // Writes PNG slices s001.png onward and returns their images.
  std::vector<SliceImage::Pointer> writePngSeries(unsigned count, unsigned width = 7,
                                                  unsigned height = 5) {
    std::vector<SliceImage::Pointer> slices;
    for (unsigned i = 1; i <= count; ++i) {
      slices.push_back(makeSlice(width, height, i));
      char name[16];
      std::snprintf(name, sizeof name, "s%03u.png", i);
      writeImage(slices.back().GetPointer(), path(name), itk::PNGImageIO::New());
    }
    return slices;
  }

  std::string listing(unsigned first, unsigned last) const {
    std::string text;
    for (unsigned i = first; i <= last; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "s%03u.png", i);
      text += "File: " + path(name) + "\n";
    }
    return text;
  }
};

void expectFailureReport(const ToolRun& run) {
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err.rfind("ExceptionObject caught !\n\nitk::", 0), 0u) << run.err;
}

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
  const auto slices = writePngSeries(3);
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, listing(1, 3));
  EXPECT_EQ(run.err, "");
  expectPlanes(readImage(path("volume.mha")), slices);
}

TEST_F(CommandLine, IgnoresArgumentsAfterTheFourth) {
  const auto slices = writePngSeries(2);
  const ToolRun run =
      runTool({path("s%03d.png"), "2", "2", path("volume.mha"), "extra", "--ignored"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, listing(2, 2));
  expectPlanes(readImage(path("volume.mha")), {slices[1]});
}

TEST_F(CommandLine, PatternWithoutConversionRepeatsOneSlice) {
  const auto slices = writePngSeries(1);
  const ToolRun run = runTool({path("s001.png"), "4", "6", path("volume.mha")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(linesOf(run.out).size(), 3u);
  expectPlanes(readImage(path("volume.mha")), {slices[0], slices[0], slices[0]});
}

TEST_F(CommandLine, MissingMiddleSliceFailsAfterTheFullListing) {
  writePngSeries(3);
  std::filesystem::remove(path("s002.png"));
  std::ofstream(path("volume.mha")) << "earlier volume";
  const ToolRun run = runTool({path("s%03d.png"), "1", "3", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_EQ(run.out, listing(1, 3));
  EXPECT_NE(run.err.find("s002.png"), std::string::npos) << run.err;
  // A failed read leaves an existing output as it was.
  std::ifstream output(path("volume.mha"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(output)), {}), "earlier volume");
}

TEST_F(CommandLine, FirstGreaterThanLastListsNothing) {
  writePngSeries(3);
  const ToolRun run = runTool({path("s%03d.png"), "3", "1", path("volume.mha")});
  expectFailureReport(run);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
}

TEST_F(CommandLine, UnknownOutputSuffixListsTheHandlersInRegistrationOrder) {
  writePngSeries(2);
  const ToolRun run = runTool({path("s%03d.png"), "1", "2", path("volume.xyz")});
  expectFailureReport(run);
  EXPECT_EQ(triedHandlers(run.err), handlersInOrder);
}

// Arguments the library would misuse are refused before any name is made.
TEST_F(CommandLine, RefusesUnsafeArgumentsInOneLine) {
  writePngSeries(1);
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

TEST_F(CommandLine, CodecAbortOnACutPngBecomesAFailure) {
  writePngSeries(1);
  std::filesystem::resize_file(path("s001.png"), 8);
  const ToolRun run = runTool({path("s%03d.png"), "1", "1", path("volume.mha")});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("lamello: "), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(path("volume.mha")));
}

} // namespace
