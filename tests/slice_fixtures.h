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

  // Writes 9 × 6 slices s001<suffix> onward, in the format the suffix
  // selects, and returns them as written.
  std::vector<itk::Image<std::uint8_t, 2>::Pointer> writeSeries(const std::string& suffix,
                                                                unsigned count);

  // The listing lamello prints for slices s<first><suffix> to s<last><suffix>.
  std::string listing(unsigned first, unsigned last, const std::string& suffix) const;

private:
  std::string directory_;
};

// A slice whose every pixel depends on its position and on `seed`, so that
// swapped, shifted or repeated planes show.
SliceImage::Pointer makeSlice(unsigned width, unsigned height, unsigned seed);

// "s001" followed by the suffix, for slice 1; the names writeSeries writes.
std::string sliceName(unsigned index, const std::string& suffix);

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

// Writes `slice` as a one-plane MR DICOM file at origin (-3, 4, z), keeping
// its in-plane spacing. Only an image class with a plane module keeps the
// slice position; a secondary capture, GDCM's default, does not.
void writeMrSlice(const SliceImage* slice, double z, const std::string& fileName);

bool endsWith(const std::string& text, const std::string& end);

// Checks that `volume` holds exactly `planes`, plane k at third index k.
void expectPlanes(const VolumeImage* volume, const std::vector<SliceImage::Pointer>& planes);
