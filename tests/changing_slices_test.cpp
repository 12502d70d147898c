// A slice that changes while lamello reads it (a series still being written,
// a copy still running) must not reach the volume as a mix of two versions:
// the run either refuses it, naming it, or holds the slice as it was, or as
// it became, whole. Never a crash.
#include "slice_fixtures.h"
#include "tool_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class ChangingSlices : public ScratchTest, public ::testing::WithParamInterface<const char*> {};

// Whether plane `k` of `volume` is `slice`.
bool planeIs(const VolumeImage* volume, unsigned k, const SliceImage* slice) {
  const std::size_t pixels = slice->GetLargestPossibleRegion().GetNumberOfPixels();
  return volume->GetLargestPossibleRegion().GetNumberOfPixels() >= (k + 1) * pixels &&
         std::equal(slice->GetBufferPointer(), slice->GetBufferPointer() + pixels,
                    volume->GetBufferPointer() + k * pixels);
}

// The middle slice of three replaced (by a slice of its size or of another),
// cut or grown just before each of the opens a run makes of it.
TEST_P(ChangingSlices, AreRefusedOrReadWhole) {
  const std::string suffix = GetParam();
  const std::string slice = path(sliceName(2, suffix));
  const std::string replacement = path(std::string("new") + suffix);
  for (const char* action : {"replace", "widen", "cut", "grow"}) {
    for (unsigned open = 1; open <= 10; ++open) {
      SCOPED_TRACE(std::string(action) + " before open " + std::to_string(open));
      for (unsigned i = 1; i <= 3; ++i) {
        writeSliceFile(makeSlice(9, 6, i), path(sliceName(i, suffix)));
      }
      // "widen" is a replacement of another size, which a header and pixels
      // of two versions would mix.
      const bool widen = std::string(action) == "widen";
      writeSliceFile(makeSlice(widen ? 13 : 9, widen ? 8 : 6, 7), replacement);
      const auto before = readImage<SliceImage>(slice);
      const auto after = readImage<SliceImage>(replacement);
      RunOptions options;
      options.environment = {
          std::string("LD_PRELOAD=") + CHANGE_SHIM_PATH, "LAMELLO_TEST_SLICE=" + slice,
          "LAMELLO_TEST_CHANGE=" + std::to_string(open) + ":" + (widen ? "replace" : action),
          "LAMELLO_TEST_REPLACEMENT=" + replacement};
      const ToolRun run = runTool({path("s%03d" + suffix), "1", "3", path("volume.nrrd")}, options);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.err.find("lamello: a format library"), std::string::npos) << run.err;
      if (run.exitStatus == 0) {
        const auto volume = readImage<VolumeImage>(path("volume.nrrd"));
        EXPECT_TRUE(planeIs(volume, 1, before) ||
                    (std::string(action) == "replace" && planeIs(volume, 1, after)))
            << "the plane is neither version of the slice";
      } else {
        EXPECT_EQ(run.exitStatus, 1) << run.err;
        EXPECT_NE(run.err.find(slice), std::string::npos) << run.err;
      }
      ::unlink(path("volume.nrrd").c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ChangingSlices,
                         ::testing::Values(".png", ".jpg", ".bmp", ".tif", ".lsm", ".vtk", ".spr",
                                           ".pic", ".mha", ".mhd", ".nii", ".nii.gz", ".hdr",
                                           ".nrrd", ".gipl", ".gipl.gz", ".h5", ".dcm"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param + 1;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

} // namespace
