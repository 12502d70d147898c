#include "app/stack_slices.h"

#include "commit/safe_output.h"
#include "common/refusals.h"
#include "process/worker_pool.h"
#include "reading/parallel_series_reader.h"
#include "reading/value_mapping.h"
#include "registry/format_registration.h"
#include "registry/handler_lookup.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lamello {
namespace {

// Handlers that can write in pieces get the volume in slabs of whole planes
// of about this size, so that memory stays bounded whatever the volume: the
// VTK writer copies each slab, and a slab, its copy and the libraries' own
// 32 MiB stay under 96 MiB. A mapped volume holds the slab read as double
// and the slab mapped, within the same size.
constexpr std::uint64_t slabBytes = 24 * 1024 * 1024;

unsigned slabCount(const itk::ImageRegion<3>& volume, std::uint64_t voxelBytes) {
  const std::uint64_t planeBytes =
      std::uint64_t{volume.GetSize(0)} * volume.GetSize(1) * voxelBytes;
  const std::uint64_t planes = volume.GetSize(2);
  const std::uint64_t perSlab =
      std::max<std::uint64_t>(1, slabBytes / std::max<std::uint64_t>(1, planeBytes));
  return static_cast<unsigned>((planes + perSlab - 1) / perSlab);
}

// The slabs of a volume, in order.
std::vector<itk::ImageRegion<3>> slabsOf(const itk::ImageRegion<3>& volume, unsigned count) {
  std::vector<itk::ImageRegion<3>> slabs;
  const auto planes = volume.GetSize(2);
  for (unsigned k = 0; k < count; ++k) {
    itk::ImageRegion<3> slab = volume;
    const auto start = planes * k / count;
    slab.SetIndex(2, volume.GetIndex(2) + static_cast<itk::IndexValueType>(start));
    slab.SetSize(2, planes * (k + 1) / count - start);
    slabs.push_back(slab);
  }
  return slabs;
}

// The component type of the first slice, as its handler reads it.
itk::IOComponentEnum firstSliceComponent(const std::string& fileName) {
  const auto reader = itk::ImageFileReader<itk::Image<std::uint8_t, 3>>::New();
  reader->SetFileName(fileName);
  if (const auto io = handlerForReading(fileName)) {
    reader->SetImageIO(io);
  }
  reader->UpdateOutputInformation();
  return reader->GetImageIO()->GetComponentType();
}

// Writes the volume that `source` gives, slab by slab where its handler
// can, `inFlight` bytes held per voxel of a slab.
template <typename TPixel>
void writeVolume(itk::ImageSource<itk::Image<TPixel, 3>>& source, SafeOutput& output,
                 std::uint64_t inFlight) {
  using Volume = itk::Image<TPixel, 3>;
  const auto writer = itk::ImageFileWriter<Volume>::New();
  source.UpdateOutputInformation();
  writer->SetFileName(output.stagedName());
  // The library's lookup would make every handler, loading every handler
  // library; where lamello's finds none, it fails in its words.
  if (const auto io = handlerForWriting(output.stagedName())) {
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

// The lowest and highest value of the series, read as double slab by slab;
// NaN values are left out.
ValueMap seriesWindow(ParallelSeriesReader<double>& reader) {
  reader.UpdateOutputInformation();
  itk::Image<double, 3>* const volume = reader.GetOutput();
  const auto largest = volume->GetLargestPossibleRegion();
  ValueMap window;
  window.kind = ValueMap::Kind::window;
  window.low = std::numeric_limits<double>::infinity();
  window.high = -window.low;
  for (const auto& slab : slabsOf(largest, slabCount(largest, sizeof(double)))) {
    volume->SetRequestedRegion(slab);
    volume->Update();
    const double* const values = volume->GetBufferPointer();
    const std::size_t count = slab.GetNumberOfPixels();
    const std::size_t runs = (count + mappedRun - 1) / mappedRun;
    std::vector<ValueMap> seen(runs, window);
    forEachOnThreads(runs, workerThreads(), [&](std::size_t run) {
      for (std::size_t i = run * mappedRun, end = std::min(count, i + mappedRun); i < end; ++i) {
        if (!std::isnan(values[i])) {
          seen[run].low = std::min(seen[run].low, values[i]);
          seen[run].high = std::max(seen[run].high, values[i]);
        }
      }
    });
    for (const ValueMap& run : seen) {
      window.low = std::min(window.low, run.low);
      window.high = std::max(window.high, run.high);
    }
  }
  if (window.low > window.high) {
    window.low = window.high = 0;
  }
  return window;
}

template <typename TPixel>
void stackAs(const std::vector<std::string>& fileNames, SafeOutput& output, ValueMap map) {
  // Released before the commit: some handlers write the last of their data
  // only when they are destroyed.
  if (map.kind == ValueMap::Kind::cast) {
    const auto reader = ParallelSeriesReader<TPixel>::New();
    reader->SetFileNames(fileNames);
    writeVolume<TPixel>(*reader, output, sizeof(TPixel));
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
  writeVolume<TPixel>(*mapping, output, sizeof(double) + sizeof(TPixel));
}

} // namespace

void stackSlices(const std::vector<std::string>& fileNames, const std::string& outputName,
                 const VolumeType& type, const ValueMap& map) {
  SafeOutput output(outputName);
  try {
    const itk::IOComponentEnum component =
        type.native ? firstSliceComponent(fileNames.front()) : type.component;
    if (const auto io = handlerForWriting(output.stagedName())) {
      checkWritesType(*io, component, outputName);
    }
    if (!visitVolumeComponent(
            component, [&](auto pixel) { stackAs<decltype(pixel)>(fileNames, output, map); })) {
      throw OneLineRefusal("the first slice, " + fileNames.front() + ", holds " +
                           itk::ImageIOBase::GetComponentTypeAsString(component) +
                           " values, which no volume type holds; --type chooses one");
    }
    output.commit();
  } catch (itk::ExceptionObject& error) {
    output.describeFailure(error);
    throw;
  }
}

} // namespace lamello
