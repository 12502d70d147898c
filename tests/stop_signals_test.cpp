#include "output_fixtures.h"
#include "process/stop_signals.h"
#include "slice_fixtures.h"
#include "tool_run.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

using StopSignals = ScratchTest;

// Each stop signal, while the slices are read and while the volume is
// written: status 1, one line naming the signal, the earlier output as it
// was, and no staging folder.
TEST_F(StopSignals, EndTheRunCleanlyWhileReadingAndWhileWriting) {
  for (unsigned i = 1; i <= 128; ++i) { // 32 MiB of noise to compress
    writeImage(noiseSlice(512, 512, i).GetPointer(), path(sliceName(i, ".mha")));
  }
  const Output output = {"v.nii.gz", {}};
  fs::create_directory(path("out"));
  for (const lamello::StopSignal& stop : lamello::stopSignals) {
    for (const bool whileWriting : {false, true}) {
      SCOPED_TRACE(std::string(stop.name) + (whileWriting ? " while writing" : " while reading"));
      placeEarlier(path("out"), output);
      RunningTool tool({path("s%03d.mha"), "1", "128", path("out/v.nii.gz")});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        const Staging staging = stagingIn(path("out"), output.name);
        if ((whileWriting ? staging.writing : staging.exists) ||
            std::chrono::steady_clock::now() > deadline) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      tool.signal(stop.number);
      const ToolRun run = tool.wait();
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.err, std::string("lamello: ") + stop.what + " (" + stop.name +
                             "); the output was not written\n");
      expectEarlierIntact(path("out"), output);
      EXPECT_EQ(strays(path("out"), output), std::vector<std::string>{});
    }
  }
}

} // namespace
