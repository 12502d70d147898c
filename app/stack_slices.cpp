#include "app/stack_slices.h"

#include "app/volume_slabs.h"
#include "commit/safe_output.h"
#include "reading/parallel_series_reader.h"
#include "reading/value_mapping.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"

#include "itkImageFileWriter.h"

#include <algorithm>
#include <cstdint>

namespace lamello {
namespace {

// Writes the volume that `source` gives through `io`, lamello's pick for the
// output, slab by slab where it can, `inFlight` bytes held per voxel of a
// slab. The library's lookup would make every handler, loading every
// handler library; where lamello's found none, it fails in its words.
template <typename TPixel>
void writeVolume(itk::ImageSource<itk::Image<TPixel, 3>>& source, SafeOutput& output,
                 itk::ImageIOBase* io, std::uint64_t inFlight) {
  using Volume = itk::Image<TPixel, 3>;
  const auto writer = itk::ImageFileWriter<Volume>::New();
  source.UpdateOutputInformation();
  writer->SetFileName(output.stagedName());
  if (io != nullptr) {
    const auto size = source.GetOutput()->GetLargestPossibleRegion().GetSize();
    checkHeaderHolds(*io, {size[0], size[1], size[2]}, output.stagedName());
    writer->SetImageIO(io);
  }
  writer->SetInput(source.GetOutput());
  // Handlers that cannot write in pieces take the volume whole.
  // A FIFO or a device cannot take pieces out of order.
  writer->SetNumberOfStreamDivisions(
      output.inPlace() ? 1 : slabCount(source.GetOutput()->GetLargestPossibleRegion(), inFlight));
  writer->Update();
}

// The window of the whole series.
ValueMap seriesWindow(ParallelSeriesReader<double>& reader) {
  reader.UpdateOutputInformation();
  const auto largest = reader.GetOutput()->GetLargestPossibleRegion();
  return windowOf(reader, slabsAsWritten(largest, slabCount(largest, 2 * sizeof(double))));
}

template <typename TPixel>
void stackAs(const std::vector<std::string>& fileNames, SafeOutput& output, itk::ImageIOBase* io,
             ValueMap map) {
  // Released before the commit: some handlers write the last of their data
  // only when they are destroyed.
  // The reader holds the slab after the one being written, read ahead.
  if (map.kind == ValueMap::Kind::cast) {
    const auto reader = ParallelSeriesReader<TPixel>::New();
    reader->SetFileNames(fileNames);
    writeVolume<TPixel>(*reader, output, io, 2 * sizeof(TPixel));
    return;
  }
  const auto reader = ParallelSeriesReader<double>::New();
  reader->SetFileNames(fileNames);
  if (map.kind == ValueMap::Kind::minmax) {
    map = seriesWindow(*reader);
  }
  const auto mapping = ValueMappingFilter<TPixel>::New();
  mapping->SetMap(map);
  mapping->SetInput(reader->GetOutput());
  writeVolume<TPixel>(*mapping, output, io, 2 * sizeof(double) + sizeof(TPixel));
}

} // namespace

void stackSlices(const std::vector<std::string>& fileNames, const std::string& outputName,
                 const VolumeType& type, const ValueMap& map) {
  SafeOutput output(outputName);
  try {
    const itk::IOComponentEnum component = volumeComponent(type, fileNames.front());
    {
      const auto io = handlerForWriting(output.stagedName());
      if (io) {
        checkWritesType(*io, component, outputName);
      }
      visitVolumeComponent(component, [&](auto pixel) {
        stackAs<decltype(pixel)>(fileNames, output, io.GetPointer(), map);
      });
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
