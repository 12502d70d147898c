#pragma once

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using SliceImage = itk::Image<std::uint8_t, 2>;
using VolumeImage = itk::Image<std::uint8_t, 3>;

// A fresh directory per test, removed when the test ends.
class ScratchTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

private:
  std::string directory_;
};

// A slice whose every pixel depends on its position and on `seed`, so that
// swapped, shifted or repeated planes show.
template <typename Image = SliceImage>
typename Image::Pointer makeSlice(unsigned width, unsigned height, unsigned seed) {
  const auto image = Image::New();
  image->SetRegions(typename Image::SizeType{{width, height}});
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<Image> it(image, image->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it) {
    const auto x = static_cast<unsigned>(it.GetIndex()[0]);
    const auto y = static_cast<unsigned>(it.GetIndex()[1]);
    it.Set(static_cast<typename Image::PixelType>(seed * 61 + x * 3 + y * 17));
  }
  return image;
}

// Writes through `io` when given, else through whatever the registered
// handlers pick for the name.
template <typename Image>
void writeImage(const Image* image, const std::string& fileName, itk::ImageIOBase* io = nullptr) {
  const auto writer = itk::ImageFileWriter<Image>::New();
  if (io != nullptr) {
    writer->SetImageIO(io);
  }
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
}

template <typename Image = VolumeImage>
typename Image::Pointer readImage(const std::string& fileName, itk::ImageIOBase* io = nullptr) {
  const auto reader = itk::ImageFileReader<Image>::New();
  if (io != nullptr) {
    reader->SetImageIO(io);
  }
  reader->SetFileName(fileName);
  reader->Update();
  return reader->GetOutput();
}

// Writes a 2D slice as a file in the format its name selects, through `io`
// when given. Stimulate slices hold the bytes as signed 8-bit and LSM slices
// are one-plane volumes, to get round two ITK 5.2 writer faults.
void writeSliceFile(const SliceImage* slice, const std::string& fileName,
                    itk::ImageIOBase* io = nullptr);

bool endsWith(const std::string& text, const std::string& end);

// Checks that `volume` holds exactly `planes`, plane k at third index k.
void expectPlanes(const VolumeImage* volume, const std::vector<SliceImage::Pointer>& planes);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);
