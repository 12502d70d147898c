#include "slice_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

void ScratchTest::SetUp() {
  std::string templ = ::testing::TempDir() + "lamello_XXXXXX";
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  directory_ = templ;
}

void ScratchTest::TearDown() {
  std::filesystem::remove_all(directory_);
}

void expectPlanes(const VolumeImage* volume, const std::vector<SliceImage::Pointer>& planes) {
  ASSERT_FALSE(planes.empty());
  const auto size = volume->GetLargestPossibleRegion().GetSize();
  const auto sliceSize = planes.front()->GetLargestPossibleRegion().GetSize();
  ASSERT_EQ(size[0], sliceSize[0]);
  ASSERT_EQ(size[1], sliceSize[1]);
  ASSERT_EQ(size[2], planes.size());
  const auto start = volume->GetLargestPossibleRegion().GetIndex();
  int mismatches = 0;
  for (unsigned z = 0; z < planes.size(); ++z) {
    for (itk::ImageRegionIteratorWithIndex<SliceImage> it(planes[z],
                                                          planes[z]->GetLargestPossibleRegion());
         !it.IsAtEnd(); ++it) {
      const VolumeImage::IndexType at{
          {start[0] + it.GetIndex()[0], start[1] + it.GetIndex()[1], start[2] + z}};
      if (volume->GetPixel(at) != it.Get() && ++mismatches <= 5) {
        ADD_FAILURE() << "voxel " << at << " is " << int(volume->GetPixel(at)) << ", expected "
                      << int(it.Get());
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}
