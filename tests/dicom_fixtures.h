#pragma once

// DICOM slices as the tests make them: MR planes written by ITK's DICOM
// writer, their data sets edited by GDCM, and converted by gdcmconv.
#include "slice_fixtures.h"

#include "itkGDCMImageIO.h"
#include "itkImage.h"
#include "itkMetaDataObject.h"

#include "gdcmDataSet.h"

#include <functional>
#include <string>
#include <type_traits>

// gdcmconv encodes no RLE of an odd width.
inline constexpr unsigned width = 34, height = 17;

// A one-plane MR image of `Pixel`, each value a function of its place.
template <typename Pixel>
void writeMr(const std::string& fileName, const std::function<Pixel(unsigned, unsigned)>& value) {
  using Plane = itk::Image<Pixel, 3>;
  const auto plane = Plane::New();
  plane->SetRegions(typename Plane::SizeType{{width, height, 1}});
  plane->Allocate();
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      plane->SetPixel({{x, y, 0}}, value(x, y));
    }
  }
  auto origin = plane->GetOrigin();
  origin[0] = -3.5;
  origin[2] = 12.25;
  plane->SetOrigin(origin);
  auto spacing = plane->GetSpacing();
  spacing[0] = 0.75;
  plane->SetSpacing(spacing);
  auto& dictionary = plane->GetMetaDataDictionary();
  itk::EncapsulateMetaData<std::string>(dictionary, "0008|0060", "MR");
  itk::EncapsulateMetaData<std::string>(dictionary, "0008|0016", "1.2.840.10008.5.1.4.1.1.4");
  itk::EncapsulateMetaData<std::string>(dictionary, "0028|0004",
                                        std::is_scalar_v<Pixel> ? "MONOCHROME2" : "RGB");
  writeImage(plane.GetPointer(), fileName, itk::GDCMImageIO::New());
}

// Rewrites the data set of a DICOM file after `edit`.
void editDataSet(const std::string& fileName, const std::function<void(gdcm::DataSet&)>& edit);

// Says that only the low `bits` bits of each 16-bit value are stored: the
// others, set by the writer, then stand for overlay bits the reader drops.
void storeBits(const std::string& fileName, unsigned bits);

// Converts the file in place with gdcmconv and `options` (--j2k, --rle ...).
void convert(const std::string& fileName, const std::string& options);
