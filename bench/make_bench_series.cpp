// Writes a deterministic series of photo-like 8-bit slices for the benchmark:
// smooth shading, edges and fine noise, so that compression behaves as it
// does on real images.
//   make_bench_series KIND count side directory
// writes directory/s00001.KIND onward, KIND one of png jpg tif bmp h5 nii
// nrrd spr mha vtk dcm; tifz writes deflated .tif slices, tif16 16-bit .tif
// slices as microscope cameras write them, dcm12 16-bit .dcm slices with 12
// bits stored and trailing padding, as CT and MR scanners do.

#include "bench_slice.h"

#include "itkBMPImageIO.h"
#include "itkGDCMImageIO.h"
#include "itkHDF5ImageIO.h"
#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkJPEGImageIO.h"
#include "itkMetaDataObject.h"
#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "itkNrrdImageIO.h"
#include "itkPNGImageIO.h"
#include "itkStimulateImageIO.h"
#include "itkTIFFImageIO.h"
#include "itkVTKImageIO.h"

#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using lamello::bench::makeSlice;
using lamello::bench::SliceImage;

// DICOM slices are one-plane MR images with their own positions, as
// scanners write them, so that every DICOM reader sees one series. With 12
// bits stored, each 8-bit value is spread over 12 bits, low bits from noise.
template <typename Pixel>
void writeDicom(const SliceImage* slice, unsigned side, unsigned z, const std::string& name) {
  using PlaneImage = itk::Image<Pixel, 3>;
  const auto plane = PlaneImage::New();
  plane->SetRegions(typename PlaneImage::SizeType{{side, side, 1}});
  plane->Allocate();
  std::copy_n(slice->GetBufferPointer(), std::size_t(side) * side, plane->GetBufferPointer());
  auto& dictionary = plane->GetMetaDataDictionary();
  if (sizeof(Pixel) == 2) {
    Pixel* pixel = plane->GetBufferPointer();
    for (std::size_t i = 0; i < std::size_t(side) * side; ++i) {
      pixel[i] = static_cast<Pixel>(pixel[i] * 16 + (i * 2654435761u >> 28));
    }
  }
  auto origin = plane->GetOrigin();
  origin[2] = 1.5 * z;
  plane->SetOrigin(origin);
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
  if (sizeof(Pixel) == 2) {
    // ITK's writer stores all 16 bits; a scanner says how many it filled,
    // and many end the file with padding after the pixels.
    gdcm::Reader reader;
    reader.SetFileName(name.c_str());
    if (!reader.Read()) {
      throw std::runtime_error("cannot read back " + name);
    }
    gdcm::DataSet& header = reader.GetFile().GetDataSet();
    header.Replace(gdcm::Attribute<0x0028, 0x0101>{12}.GetAsDataElement());
    header.Replace(gdcm::Attribute<0x0028, 0x0102>{11}.GetAsDataElement());
    gdcm::DataElement padding(gdcm::Tag(0xfffc, 0xfffc));
    padding.SetVR(gdcm::VR::OB);
    const std::string zeros(256, '\0');
    padding.SetByteValue(zeros.data(), static_cast<std::uint32_t>(zeros.size()));
    header.Insert(padding);
    gdcm::Writer writer12;
    writer12.SetFile(reader.GetFile());
    writer12.SetFileName(name.c_str());
    if (!writer12.Write()) {
      throw std::runtime_error("cannot write " + name);
    }
  }
}

// The slice in 16 bits: each 8-bit value spread over all 16, the low bits
// from noise, as a camera's full well fills them.
void writeSixteenBitTiff(const SliceImage* slice, unsigned side, const std::string& name) {
  using WideImage = itk::Image<std::uint16_t, 2>;
  const auto wide = WideImage::New();
  wide->SetRegions(WideImage::SizeType{{side, side}});
  wide->Allocate();
  const std::uint8_t* narrow = slice->GetBufferPointer();
  std::uint16_t* pixel = wide->GetBufferPointer();
  for (std::size_t i = 0; i < std::size_t(side) * side; ++i) {
    pixel[i] = static_cast<std::uint16_t>(narrow[i] * 256 + (i * 2654435761u >> 24));
  }
  const auto writer = itk::ImageFileWriter<WideImage>::New();
  writer->SetImageIO(itk::TIFFImageIO::New());
  writer->SetFileName(name);
  writer->SetInput(wide);
  writer->Update();
}

// The library's handler that writes slices of `kind`; none for DICOM.
itk::ImageIOBase::Pointer handlerOf(const std::string& kind) {
  if (kind == "tifz") {
    const auto tiff = itk::TIFFImageIO::New();
    tiff->SetCompressionToDeflate();
    return tiff.GetPointer();
  }
  const std::vector<std::pair<std::string, itk::ImageIOBase::Pointer>> handlers = {
      {"png", itk::PNGImageIO::New().GetPointer()},
      {"jpg", itk::JPEGImageIO::New().GetPointer()},
      {"tif", itk::TIFFImageIO::New().GetPointer()}, // uncompressed by default
      {"bmp", itk::BMPImageIO::New().GetPointer()},
      {"h5", itk::HDF5ImageIO::New().GetPointer()},
      {"nii", itk::NiftiImageIO::New().GetPointer()},
      {"nrrd", itk::NrrdImageIO::New().GetPointer()},
      {"spr", itk::StimulateImageIO::New().GetPointer()},
      {"mha", itk::MetaImageIO::New().GetPointer()},
      {"vtk", itk::VTKImageIO::New().GetPointer()}};
  for (const auto& [name, handler] : handlers) {
    if (name == kind) {
      return handler;
    }
  }
  return nullptr;
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " KIND count side directory" << std::endl;
    return EXIT_FAILURE;
  }
  const std::string kind = argv[1];
  const unsigned count = static_cast<unsigned>(std::atoi(argv[2]));
  const unsigned side = static_cast<unsigned>(std::atoi(argv[3]));
  const std::string suffix = kind == "dcm12"                     ? "dcm"
                             : kind == "tifz" || kind == "tif16" ? "tif"
                                                                 : kind;
  if (!handlerOf(kind) && kind != "dcm" && kind != "dcm12" && kind != "tif16") {
    std::cerr << "no such kind: " << kind << std::endl;
    return EXIT_FAILURE;
  }
  try {
    for (unsigned z = 1; z <= count; ++z) {
      char name[32];
      std::snprintf(name, sizeof name, "/s%05u.%s", z, suffix.c_str());
      const std::string fileName = argv[4] + std::string(name);
      const auto slice = makeSlice(side, z);
      if (kind == "dcm") {
        writeDicom<std::uint8_t>(slice, side, z, fileName);
        continue;
      }
      if (kind == "dcm12") {
        writeDicom<std::uint16_t>(slice, side, z, fileName);
        continue;
      }
      if (kind == "tif16") {
        writeSixteenBitTiff(slice, side, fileName);
        continue;
      }
      const auto writer = itk::ImageFileWriter<SliceImage>::New();
      writer->SetImageIO(handlerOf(kind)); // HDF5's writes one file per handler
      // The writer's flag decides whether the handler compresses at all.
      writer->SetUseCompression(kind == "tifz");
      writer->SetFileName(fileName);
      writer->SetInput(slice);
      writer->Update();
      if (kind == "spr") {
        // ITK's writer names no type for unsigned bytes; its reader reads
        // BYTE as them. Without the data file's path, written whole, the
        // reader takes the .sdt beside the header, wherever the folder moves.
        std::string header;
        {
          std::ifstream in(fileName);
          header.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string none = "dataType: \n";
        header.replace(header.find(none), none.size(), "dataType: BYTE\n");
        header.erase(header.find("stimFileName:"));
        std::ofstream(fileName) << header;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
