/*
 * Supplies a volume's voxels slab by slab in the output's component type. SlabSource::make picks
 * the TypedSlabSource for that type, whose constructor builds one of two pipelines: a reader of
 * TPixel alone, or a reader of double followed by a mapping filter. Reads go through output_, the
 * end of whichever was built, and calls meant for the reader ask mapped() which one exists,
 * because the other pointer is null.
 */
#include "stacking/slab_source.h"

#include "common/volume_type.h"
#include "process/worker_pool.h"
#include "reading/parallel_series_reader.h"
#include "reading/value_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lamello {
namespace {

// The window of the lowest and highest value of `slabs`, read as double;
// NaN values are left out, and an empty window is +inf to -inf, which maps
// every value to the low end.
ValueMap windowOfSlabs(ParallelSeriesReader<double>& reader,
                       const std::vector<itk::ImageRegion<3>>& slabs) {
  itk::Image<double, 3>* const volume = reader.GetOutput();
  ValueMap window;
  window.kind = ValueMap::Kind::window;
  // The window starts inside out, so the first value that is not NaN replaces both ends.
  window.low = std::numeric_limits<double>::infinity();
  window.high = -window.low;
  for (std::size_t k = 0; k < slabs.size(); ++k) {
    const auto& slab = slabs[k];
    volume->SetRequestedRegion(slab);
    volume->Update();
    // The next slab is asked for before this one is scanned, so reading and scanning can overlap.
    if (k + 1 < slabs.size()) {
      reader.ReadAhead(slabs[k + 1]);
    }
    const double* const values = volume->GetBufferPointer();
    const std::size_t count = slab.GetNumberOfPixels();
    // Rounded up so that a short last run is counted: if mappedRun were 4, 10 values would make
    // runs of 4, 4 and 2.
    const std::size_t runs = (count + mappedRun - 1) / mappedRun;
    // Each run has an entry of its own, so the threads need no lock, and the entries are merged
    // once all runs are done. Starting them from the window so far does no harm, as the ends only
    // ever widen.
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
  return window;
}

// Slices read straight as TPixel, or as double and mapped into TPixel.
template <typename TPixel> class TypedSlabSource final : public SlabSource {
public:
  TypedSlabSource(itk::IOComponentEnum component, const SliceNames& fileNames, const ValueMap& map,
                  bool readsAPart)
      : SlabSource(component, sizeof(TPixel), map, readsAPart) {
    // The base class is constructed before this body runs, so mapped() can already be asked.
    if (mapped()) {
      mappedReader_ = ParallelSeriesReader<double>::New();
      mappedReader_->SetReadsAPart(readsAPart);
      mappedReader_->SetKeepsSliceMetaData(false);
      mappedReader_->SetSliceNames(fileNames);
      mapping_ = ValueMappingFilter<TPixel>::New();
      mapping_->SetMap(map);
      mapping_->SetInput(mappedReader_->GetOutput());
      output_ = mapping_->GetOutput();
    } else {
      reader_ = ParallelSeriesReader<TPixel>::New();
      reader_->SetReadsAPart(readsAPart);
      reader_->SetKeepsSliceMetaData(false);
      reader_->SetSliceNames(fileNames);
      output_ = reader_->GetOutput();
    }
  }

  // Only for a source built with a mapping, since mapping_ is null otherwise. The base's copy and
  // the filter's are changed together so that they agree.
  void useMap(const ValueMap& map) override {
    map_ = map;
    mapping_->SetMap(map);
  }
  const itk::ImageBase<3>& volume() override {
    // Brings sizes and geometry up to date without reading the voxels.
    output_->UpdateOutputInformation();
    return *output_;
  }
  const void* read(const itk::ImageRegion<3>& slab) override {
    output_->SetRequestedRegion(slab);
    output_->Update();
    // The source may hold more planes than the slab's.
    return output_->GetBufferPointer() + output_->ComputeOffset(slab.GetIndex());
  }
  void readAhead(const itk::ImageRegion<3>& slab) override {
    if (mapped()) {
      mappedReader_->ReadAhead(slab);
    } else {
      reader_->ReadAhead(slab);
    }
  }
  ValueMap windowOf(const std::vector<itk::ImageRegion<3>>& slabs) override {
    // Needs a mapped source too, as only that one has a reader of doubles.
    return windowOfSlabs(*mappedReader_, slabs);
  }

  std::optional<std::size_t> failedSlice() const override {
    return mapped() ? mappedReader_->failedSlice() : reader_->failedSlice();
  }
  const SeriesRecord& record() const override {
    return mapped() ? mappedReader_->record() : reader_->record();
  }
  void endWarnings(const SeriesRecord& whole) override {
    if (mapped()) {
      mappedReader_->endWarnings(whole);
    } else {
      reader_->endWarnings(whole);
    }
  }

private:
  typename ParallelSeriesReader<TPixel>::Pointer reader_;
  ParallelSeriesReader<double>::Pointer mappedReader_;
  typename ValueMappingFilter<TPixel>::Pointer mapping_;
  // Not owned: the filter or reader that made this output holds it, and the pointers above keep
  // that object alive.
  itk::Image<TPixel, 3>* output_ = nullptr;
};

} // namespace

std::unique_ptr<SlabSource> SlabSource::make(itk::IOComponentEnum component,
                                             const SliceNames& fileNames, const ValueMap& map,
                                             bool readsAPart) {
  std::unique_ptr<SlabSource> source;
  // Only the type of the argument matters, turning a component known at run time into a template
  // argument. The result stays null unless the lambda is called.
  visitVolumeComponent(component, [&](auto pixel) {
    source =
        std::make_unique<TypedSlabSource<decltype(pixel)>>(component, fileNames, map, readsAPart);
  });
  return source;
}

std::uint64_t SlabSource::bytesHeldPerVoxel() const {
  // One process reads the next slab while it writes one: two slabs of the
  // reader's values, and the mapped slab between them.
  const std::uint64_t slabs = readsAPart_ ? 1 : 2;
  // writeVolume sizes its slabs by this. For voxels of 4 bytes, a mapped source counts 2 * 8 + 4 =
  // 20 bytes, or 12 where it reads apart; an unmapped one counts 8 or 4.
  return mapped() ? slabs * sizeof(double) + voxelBytes() : slabs * voxelBytes();
}

} // namespace lamello
