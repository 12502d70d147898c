#include "app/stack_slices.h"

#include "commit/safe_output.h"
#include "reading/parallel_series_reader.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"

#include "itkImageFileWriter.h"

#include <algorithm>
#include <cstdint>

namespace lamello {
namespace {

// Handlers that can write in pieces get the volume in slabs of whole planes
// of about this size, so that memory stays bounded whatever the volume: the
// VTK writer copies each slab, and a slab, its copy and the libraries' own
// 32 MiB stay under 96 MiB.
constexpr std::uint64_t slabBytes = 24 * 1024 * 1024;

unsigned slabCount(const itk::ImageRegion<3>& volume) {
  const std::uint64_t planeBytes = std::uint64_t{volume.GetSize(0)} * volume.GetSize(1);
  const std::uint64_t planes = volume.GetSize(2);
  const std::uint64_t perSlab =
      std::max<std::uint64_t>(1, slabBytes / std::max<std::uint64_t>(1, planeBytes));
  return static_cast<unsigned>((planes + perSlab - 1) / perSlab);
}

} // namespace

void stackSlices(const std::vector<std::string>& fileNames, const std::string& outputName) {
  SafeOutput output(outputName);
  try {
    {
      // Released before the commit: some handlers write the last of their
      // data only when they are destroyed.
      const auto reader = ParallelSeriesReader::New();
      const auto writer = itk::ImageFileWriter<VolumeImage>::New();
      reader->SetFileNames(fileNames);
      reader->UpdateOutputInformation();
      writer->SetFileName(output.stagedName());
      // The library's lookup would make every handler, loading every
      // handler library; where lamello's finds none, it fails in its words.
      if (const auto io = handlerForWriting(output.stagedName())) {
        const auto size = reader->GetOutput()->GetLargestPossibleRegion().GetSize();
        checkHeaderHolds(*io, {size[0], size[1], size[2]}, output.stagedName());
        writer->SetImageIO(io);
      }
      writer->SetInput(reader->GetOutput());
      // Handlers that cannot write in pieces take the volume whole.
      // A FIFO or a device cannot take pieces out of order.
      writer->SetNumberOfStreamDivisions(
          output.inPlace() ? 1 : slabCount(reader->GetOutput()->GetLargestPossibleRegion()));
      writer->Update();
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
