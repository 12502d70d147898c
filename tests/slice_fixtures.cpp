/*
 * Makes the images the tests feed to the tool and checks the volumes that come back. A test gets a
 * scratch folder of its own, fills it with numbered slice files whose pixels follow from their
 * number, and keeps the same slices in memory as the expected planes. After a run, the volume read
 * back is compared with them voxel by voxel. Formats that need special pixel types, an extra
 * dimension or header tags are handled at the point of writing.
 */
#include "slice_fixtures.h"

#include "itkGDCMImageIO.h"
#include "itkLSMImageIO.h"
#include "itkMetaDataObject.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// A slice as a volume of one plane, with its in-plane spacing.
VolumeImage::Pointer onePlaneVolume(const SliceImage* slice) {
  const auto plane = VolumeImage::New();
  const auto size = slice->GetLargestPossibleRegion().GetSize();
  plane->SetRegions(VolumeImage::SizeType{{size[0], size[1], 1}});
  plane->Allocate();
  std::copy_n(slice->GetBufferPointer(), size[0] * size[1], plane->GetBufferPointer());
  // Starting from the plane's own spacing leaves the third component at its default, as a 2D slice
  // has none to give.
  auto spacing = plane->GetSpacing();
  spacing[0] = slice->GetSpacing()[0];
  spacing[1] = slice->GetSpacing()[1];
  plane->SetSpacing(spacing);
  return plane;
}

} // namespace

void ScratchTest::SetUp() {
  std::string templ = ::testing::TempDir() + "lamello_XXXXXX";
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  // Taken only after mkdtemp, which replaces the X's in templ with the name it created.
  directory_ = templ;
}

void ScratchTest::TearDown() {
  std::filesystem::remove_all(directory_);
}

std::vector<SliceImage::Pointer> ScratchTest::writeSeries(const std::string& suffix,
                                                          unsigned count) {
  std::vector<SliceImage::Pointer> slices;
  for (unsigned i = 1; i <= count; ++i) {
    // Unequal sides make swapped axes show up. Element 0 of the result belongs to file number 1.
    slices.push_back(makeSlice(9, 6, i));
    writeSliceFile(slices.back(), path(sliceName(i, suffix)));
  }
  return slices;
}

// The lines the tool is expected to print for slices first to last, both included.
std::string ScratchTest::listing(unsigned first, unsigned last, const std::string& suffix) const {
  std::string text;
  for (unsigned i = first; i <= last; ++i) {
    text += "File: " + path(sliceName(i, suffix)) + "\n";
  }
  return text;
}

SliceImage::Pointer makeSlice(unsigned width, unsigned height, unsigned seed) {
  const auto image = SliceImage::New();
  image->SetRegions(SliceImage::SizeType{{width, height}});
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<SliceImage> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it) {
    const auto x = static_cast<unsigned>(it.GetIndex()[0]);
    const auto y = static_cast<unsigned>(it.GetIndex()[1]);
    // The sum wraps modulo 256: seed 5 at (0, 0) gives 305, stored as 49. As 61 is odd,
    // neighbouring seeds differ at every pixel, so a misplaced slice cannot pass for another.
    it.Set(static_cast<std::uint8_t>(seed * 61 + x * 3 + y * 17));
  }
  return image;
}

std::string sliceName(unsigned index, const std::string& suffix) {
  char name[16];
  // Matches the tests' "s%03d" pattern: 7 gives "s007", and 1000 simply grows to "s1000".
  std::snprintf(name, sizeof name, "s%03u", index);
  return name + suffix;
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
      // The volume's region may start at an index other than zero, so plane positions are offset
      // by its start.
      const VolumeImage::IndexType at{
          {start[0] + it.GetIndex()[0], start[1] + it.GetIndex()[1], start[2] + z}};
      // Only the first five mismatches are printed, but counting goes on, so the final check
      // reports the total.
      if (volume->GetPixel(at) != it.Get() && ++mismatches <= 5) {
        ADD_FAILURE() << "voxel " << at << " is " << int(volume->GetPixel(at)) << ", expected "
                      << int(it.Get());
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A 2D slice has no z origin, so the position along the stack needs a one-plane volume.
void writeMrSlice(const SliceImage* slice, double z, const std::string& fileName) {
  const auto plane = onePlaneVolume(slice);
  VolumeImage::PointType origin;
  origin[0] = -3.0;
  origin[1] = 4.0;
  origin[2] = z;
  plane->SetOrigin(origin);
  itk::EncapsulateMetaData<std::string>(plane->GetMetaDataDictionary(), "0008|0060", "MR");
  itk::EncapsulateMetaData<std::string>(plane->GetMetaDataDictionary(), "0008|0016",
                                        "1.2.840.10008.5.1.4.1.1.4");
  writeImage(plane.GetPointer(), fileName, itk::GDCMImageIO::New());
}

bool endsWith(const std::string& text, const std::string& end) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter text.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A 2D slice as a file, with two detours around ITK 5.2's writers:
// - the Stimulate handler writes no data type for unsigned 8-bit pixels, so
//   Stimulate slices hold the same bytes as signed ones ("BYTE");
// - the LSM handler fails on 2D images ("Tag cannot be found"), so LSM
//   slices are one-plane volumes, as microscopes write them anyway.
void writeSliceFile(const SliceImage* slice, const std::string& fileName, itk::ImageIOBase* io) {
  if (endsWith(fileName, ".spr")) {
    using SignedSlice = itk::Image<signed char, 2>;
    const auto bytes = SignedSlice::New();
    bytes->SetRegions(slice->GetLargestPossibleRegion());
    bytes->Allocate();
    const auto count = slice->GetLargestPossibleRegion().GetNumberOfPixels();
    // Copies bytes, not values: 200 is stored as -56 with the same bits.
    std::copy_n(reinterpret_cast<const signed char*>(slice->GetBufferPointer()), count,
                bytes->GetBufferPointer());
    writeImage(bytes.GetPointer(), fileName, io);
    return;
  }
  if (!endsWith(fileName, ".lsm")) {
    writeImage(slice, fileName, io);
    return;
  }
  const auto plane = onePlaneVolume(slice);
  // The temporary handler lives until the full expression ends, so it outlasts the write.
  writeImage(plane.GetPointer(), fileName,
             io != nullptr ? io : itk::LSMImageIO::New().GetPointer());
}
