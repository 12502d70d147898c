// Writes a deterministic series of photo-like 8-bit slices for the benchmark:
// smooth shading, edges and fine noise, so that compression behaves as it
// does on real images.
//   make_bench_series png|jpg|tif|dcm count side directory
// writes directory/s00001.png (or .jpg, .tif, .dcm) onward.

#include "bench_slice.h"

#include "itkGDCMImageIO.h"
#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkJPEGImageIO.h"
#include "itkMetaDataObject.h"
#include "itkPNGImageIO.h"
#include "itkTIFFImageIO.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using lamello::bench::makeSlice;
using lamello::bench::SliceImage;
using PlaneImage = itk::Image<std::uint8_t, 3>;

// DICOM slices are one-plane MR images with their own positions, as
// scanners write them, so that every DICOM reader sees one series.
void writeDicom(const SliceImage* slice, unsigned side, unsigned z, const std::string& name) {
  const auto plane = PlaneImage::New();
  plane->SetRegions(PlaneImage::SizeType{{side, side, 1}});
  plane->Allocate();
  std::copy_n(slice->GetBufferPointer(), std::size_t(side) * side, plane->GetBufferPointer());
  auto origin = plane->GetOrigin();
  origin[2] = 1.5 * z;
  plane->SetOrigin(origin);
  auto& dictionary = plane->GetMetaDataDictionary();
  itk::EncapsulateMetaData<std::string>(dictionary, "0008|0060", "MR");
  itk::EncapsulateMetaData<std::string>(dictionary, "0008|0016", "1.2.840.10008.5.1.4.1.1.4");
  itk::EncapsulateMetaData<std::string>(dictionary, "0028|0004", "MONOCHROME2");
  itk::EncapsulateMetaData<std::string>(dictionary, "0020|000d", "1.2.826.0.1.3680043.2.1125.1");
  itk::EncapsulateMetaData<std::string>(dictionary, "0020|000e", "1.2.826.0.1.3680043.2.1125.2");
  itk::EncapsulateMetaData<std::string>(dictionary, "0008|0018",
                                        "1.2.826.0.1.3680043.2.1125.3." + std::to_string(z));
  itk::EncapsulateMetaData<std::string>(dictionary, "0020|0013", std::to_string(z));
  // One study and series date and time, a manufacturer and a protocol, as a
  // scanner writes them: dcm2niix will not stack slices whose times differ.
  for (const auto& [tag, value] :
       std::vector<std::pair<std::string, std::string>>{{"0008|0020", "20261221"},
                                                        {"0008|0030", "120000"},
                                                        {"0008|0021", "20261221"},
                                                        {"0008|0031", "120000"},
                                                        {"0008|0022", "20261221"},
                                                        {"0008|0032", "120000"},
                                                        {"0008|0070", "lamello bench"},
                                                        {"0018|1030", "bench series"}}) {
    itk::EncapsulateMetaData<std::string>(dictionary, tag, value);
  }
  const auto io = itk::GDCMImageIO::New();
  io->KeepOriginalUIDOn(); // one study and series UID for all slices
  const auto writer = itk::ImageFileWriter<PlaneImage>::New();
  writer->SetImageIO(io);
  writer->SetFileName(name);
  writer->SetInput(plane);
  writer->Update();
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " png|jpg|tif|dcm count side directory" << std::endl;
    return EXIT_FAILURE;
  }
  const std::string kind = argv[1];
  const unsigned count = static_cast<unsigned>(std::atoi(argv[2]));
  const unsigned side = static_cast<unsigned>(std::atoi(argv[3]));
  try {
    for (unsigned z = 1; z <= count; ++z) {
      char name[32];
      std::snprintf(name, sizeof name, "/s%05u.%s", z, kind.c_str());
      const std::string fileName = argv[4] + std::string(name);
      const auto slice = makeSlice(side, z);
      if (kind == "dcm") {
        writeDicom(slice, side, z, fileName);
        continue;
      }
      const auto writer = itk::ImageFileWriter<SliceImage>::New();
      if (kind == "png") {
        writer->SetImageIO(itk::PNGImageIO::New());
      } else if (kind == "jpg") {
        writer->SetImageIO(itk::JPEGImageIO::New());
      } else {
        writer->SetImageIO(itk::TIFFImageIO::New()); // uncompressed by default
      }
      writer->SetFileName(fileName);
      writer->SetInput(slice);
      writer->Update();
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
