// Prints what the checks of the mended handlers cost per slice: each format's
// slice is read through the library's own handler and through the handler
// as lamello registers it, interleaved, and the medians are compared.
#include "bench_slice.h"

#include "handlers/BMPImageIO.h"
#include "handlers/GiplImageIO.h"
#include "handlers/JPEGImageIO.h"
#include "handlers/MetaImageIO.h"
#include "handlers/NiftiImageIO.h"
#include "handlers/StimulateImageIO.h"
#include "handlers/VTKImageIO.h"
#include "handlers/reporting_handler.h"
#include "registry/lazy_loading.h"

#include "itkGDCMImageIO.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Slice = lamello::bench::SliceImage;

// Times one read of the file through `io`. The clock starts after the reader is set up, so it
// covers the header, the pixels and any checks made during the update, but not the making of the
// handler.
double secondsToRead(const std::string& fileName, itk::ImageIOBase* io) {
  const auto reader = itk::ImageFileReader<Slice>::New();
  reader->SetImageIO(io);
  reader->SetFileName(fileName);
  const auto start = std::chrono::steady_clock::now();
  reader->Update();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; for an even
// count it gives the upper of the middle two, as index 25 of 50.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One row of the table. It holds factories rather than handlers, so that each read starts with a
// new handler and no state left from the read before.
struct Case {
  const char* name;
  const char* suffix;
  std::function<itk::ImageIOBase::Pointer()> library;
  std::function<itk::ImageIOBase::Pointer()> checked;
  std::function<void(itk::ImageIOBase*)> configure = nullptr; // for writing
  bool compress = false;
};

// Builds a row for a format whose two handlers can be made directly; the casts give both factories
// the same base pointer type. `configure` and `compress` keep their defaults and are set later
// where a row needs them.
template <typename Library, typename Checked> Case check(const char* name, const char* suffix) {
  return {name, suffix, [] { return itk::ImageIOBase::Pointer(Library::New().GetPointer()); },
          [] {
            return itk::ImageIOBase::Pointer(
                lamello::ReportingHandler<Checked>::New().GetPointer());
          }};
}

} // namespace

int main(int argc, char* argv[]) {
  const unsigned side = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  std::string folder = "/tmp/lamello_check_cost_XXXXXX";
  // mkdtemp replaces the X's in the string itself, so `folder` holds the real path from here on.
  if (::mkdtemp(folder.data()) == nullptr) {
    return 1;
  }
  std::vector<Case> cases = {
      check<itk::BMPImageIO, lamello::BMPImageIO>("BMP", ".bmp"),
      check<itk::GiplImageIO, lamello::GiplImageIO>("GIPL", ".gipl"),
      check<itk::GiplImageIO, lamello::GiplImageIO>("GIPL gzip", ".gipl.gz"),
      check<itk::VTKImageIO, lamello::VTKImageIO>("VTK binary", ".vtk"),
      check<itk::VTKImageIO, lamello::VTKImageIO>("VTK ASCII", ".vtk"),
      check<itk::MetaImageIO, lamello::MetaImageIO>("MetaImage .mha", ".mha"),
      check<itk::MetaImageIO, lamello::MetaImageIO>("MetaImage .mhd+.raw", ".mhd"),
      check<itk::MetaImageIO, lamello::MetaImageIO>("MetaImage compressed", ".mha"),
      check<itk::NiftiImageIO, lamello::NiftiImageIO>("NIfTI .nii", ".nii"),
      check<itk::NiftiImageIO, lamello::NiftiImageIO>("NIfTI .nii.gz", ".nii.gz"),
      check<itk::NiftiImageIO, lamello::NiftiImageIO>("NIfTI .hdr+.img", ".hdr"),
      check<itk::JPEGImageIO, lamello::JPEGImageIO>("JPEG", ".jpg"),
      {"DICOM", ".dcm",
       [] { return itk::ImageIOBase::Pointer(itk::GDCMImageIO::New().GetPointer()); },
       [] { return lamello::createLazyHandler(lamello::LazyHandler::GDCMImageIO); }},
      check<itk::StimulateImageIO, lamello::StimulateImageIO>("Stimulate", ".spr"),
  };
  // These indices follow the order of the table above: 4 is VTK ASCII and 7 is compressed
  // MetaImage. A row inserted before them must shift them too, or the settings land on another
  // format.
  cases[4].configure = [](itk::ImageIOBase* io) { io->SetFileTypeToASCII(); };
  cases[7].compress = true;

  const auto slice = lamello::bench::makeSlice(side, 1);
  std::printf("%-22s %12s %12s %12s %8s\n", "format", "library ms", "lamello ms", "checks ms",
              "ratio");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The index keeps rows with the same suffix apart, such as slice3.vtk and slice4.vtk.
    const std::string fileName = folder + "/slice" + std::to_string(i) + c.suffix;
    {
      // Some handlers finish their file only when they are destroyed.
      const auto writer = itk::ImageFileWriter<Slice>::New();
      // The file is written once, by lamello's handler, and both sides then read that same file.
      const auto io = c.checked();
      if (c.configure) {
        c.configure(io);
      }
      writer->SetImageIO(io);
      writer->SetFileName(fileName);
      writer->SetInput(slice);
      writer->SetUseCompression(c.compress);
      writer->Update();
    }
    std::vector<double> library;
    std::vector<double> checked;
    // Alternating the two reads lets a drift in the machine's speed touch both medians alike,
    // instead of counting as a cost of the checks.
    for (int round = 0; round < rounds; ++round) {
      library.push_back(secondsToRead(fileName, c.library()));
      checked.push_back(secondsToRead(fileName, c.checked()));
    }
    // Seconds become milliseconds. Medians of 2.0 and 2.5 ms print as 0.5 ms for the checks and a
    // ratio of 1.25.
    const double plain = median(library) * 1000;
    const double ours = median(checked) * 1000;
    std::printf("%-22s %12.3f %12.3f %12.3f %8.2f\n", c.name, plain, ours, ours - plain,
                ours / plain);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
