// Writes a deterministic series of photo-like 8-bit slices for the benchmark:
// smooth shading, edges and fine noise, so that compression behaves as it
// does on real images.
//   make_bench_series png|tif|dcm count side directory
// writes directory/s00001.png (or .tif, .dcm) onward.

#include "itkGDCMImageIO.h"
#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkPNGImageIO.h"
#include "itkTIFFImageIO.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

using SliceImage = itk::Image<std::uint8_t, 2>;

SliceImage::Pointer makeSlice(unsigned side, unsigned z) {
  const auto slice = SliceImage::New();
  slice->SetRegions(SliceImage::SizeType{{side, side}});
  slice->Allocate();
  std::uint32_t noise = 2463534242u ^ (z * 2654435761u);
  std::uint8_t* pixel = slice->GetBufferPointer();
  const double s = side;
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const double u = x / s, v = y / s, w = z * 0.02;
      double value = 90 + 60 * std::sin(6.0 * u + w) * std::cos(4.0 * v - w);
      const double dx = u - 0.5 - 0.2 * std::sin(w), dy = v - 0.5;
      if (dx * dx + dy * dy < 0.08) {
        value += 70; // an object with a sharp edge
      }
      value += static_cast<int>(noise % 17) - 8;
      *pixel++ = static_cast<std::uint8_t>(std::fmin(255.0, std::fmax(0.0, value)));
    }
  }
  return slice;
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " png|tif|dcm count side directory" << std::endl;
    return EXIT_FAILURE;
  }
  const std::string kind = argv[1];
  const unsigned count = static_cast<unsigned>(std::atoi(argv[2]));
  const unsigned side = static_cast<unsigned>(std::atoi(argv[3]));
  try {
    for (unsigned z = 1; z <= count; ++z) {
      char name[32];
      std::snprintf(name, sizeof name, "/s%05u.%s", z, kind.c_str());
      const auto writer = itk::ImageFileWriter<SliceImage>::New();
      if (kind == "png") {
        writer->SetImageIO(itk::PNGImageIO::New());
      } else if (kind == "tif") {
        writer->SetImageIO(itk::TIFFImageIO::New()); // uncompressed by default
      } else {
        writer->SetImageIO(itk::GDCMImageIO::New());
      }
      writer->SetFileName(argv[4] + std::string(name));
      writer->SetInput(makeSlice(side, z));
      writer->Update();
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
