// Writes a small series of PNG slices through a sphere, slice001.png onward,
// for trying lamello without data of one's own.

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkPNGImageIO.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

constexpr int sliceCount = 16;
constexpr int side = 64;

void writeSlice(const std::string& fileName, int z) {
  using SliceImage = itk::Image<std::uint8_t, 2>;
  const auto slice = SliceImage::New();
  slice->SetRegions(SliceImage::SizeType{{side, side}});
  // Allocate leaves the pixels unset; the loop below sets each one.
  slice->Allocate();
  // Pixel indices run from 0 to 63, so the middle lies between two pixels, at 31.5.
  const double centre = (side - 1) / 2.0;
  const double radius = side * 0.45;
  // One step in z counts as 64 / 16 = 4 pixels, which puts all three distances in the same unit.
  const double dz = (z - (sliceCount - 1) / 2.0) * side / sliceCount;
  for (itk::ImageRegionIteratorWithIndex<SliceImage> it(slice, slice->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it) {
    const double dx = it.GetIndex()[0] - centre;
    const double dy = it.GetIndex()[1] - centre;
    const double r2 = (dx * dx + dy * dy + dz * dz) / (radius * radius);
    // Brightness falls from 255 at the centre to 0 at the surface: half a radius out, r2 is 0.25
    // and the pixel 191. The test also keeps negative values from the cast.
    it.Set(r2 < 1.0 ? static_cast<std::uint8_t>(255.0 * (1.0 - r2)) : 0);
  }
  const auto writer = itk::ImageFileWriter<SliceImage>::New();
  writer->SetImageIO(itk::PNGImageIO::New());
  writer->SetFileName(fileName);
  writer->SetInput(slice);
  // Nothing is written before Update; its exceptions end the run in main.
  writer->Update();
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " directory" << std::endl;
    return EXIT_FAILURE;
  }
  try {
    for (int z = 1; z <= sliceCount; ++z) {
      char name[32];
      // Padding to three digits makes the order by name the order of the slices.
      std::snprintf(name, sizeof name, "/slice%03d.png", z);
      writeSlice(argv[1] + std::string(name), z);
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
