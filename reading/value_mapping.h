#pragma once

#include "common/value_map.h"
#include "process/worker_pool.h"

#include "itkImage.h"
#include "itkImageToImageFilter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace lamello {

// What a slice value (as the library converts it to double) becomes in a
// volume of TPixel under a shift or a window. Integer types take the nearest
// value, clamped to the type; a window spans an integer type's whole range
// and 0 to 1 of a floating-point one.
template <typename TPixel> TPixel mappedValue(const ValueMap& map, double value) {
  using Limits = std::numeric_limits<TPixel>;
  constexpr bool integer = Limits::is_integer;
  if (std::isnan(value)) {
    return integer ? Limits::lowest() : Limits::quiet_NaN();
  }
  double low = Limits::lowest();
  double high = Limits::max();
  if (map.kind == ValueMap::Kind::shift) {
    value = std::floor(std::ldexp(value, -static_cast<int>(map.bits)));
  } else {
    low = integer ? low : 0.0;
    high = integer ? high : 1.0;
    // A series of one value takes the low end.
    // In halves where the window is wider than a double holds.
    const double span = map.high - map.low;
    const double fraction = !(map.high > map.low) ? 0.0
                            : std::isfinite(span)
                                ? (value - map.low) / span
                                : (value / 2 - map.low / 2) / (map.high / 2 - map.low / 2);
    value = low + fraction * (high - low);
    value = integer ? std::round(value) : value;
  }
  return static_cast<TPixel>(std::clamp(value, low, high));
}

// Values in runs of this many, each run on one of the workers.
constexpr std::size_t mappedRun = 1 << 16;

// The pipeline step that maps a volume read as double into TPixel, on the
// workers.
template <typename TPixel>
class ValueMappingFilter
    : public itk::ImageToImageFilter<itk::Image<double, 3>, itk::Image<TPixel, 3>> {
public:
  using Self = ValueMappingFilter;
  using Superclass = itk::ImageToImageFilter<itk::Image<double, 3>, itk::Image<TPixel, 3>>;
  using Pointer = itk::SmartPointer<Self>;
  itkFactorylessNewMacro(Self);

  void SetMap(const ValueMap& map) {
    map_ = map;
    this->Modified();
  }

protected:
  void GenerateData() override {
    this->AllocateOutputs();
    const auto* const input = this->GetInput();
    auto* const output = this->GetOutput();
    // The input may hold more planes than asked for (a rank reads its
    // neighbour's for a gzip block's dictionary): the output's planes are
    // found in it by their index. Both hold whole planes.
    const auto& region = output->GetBufferedRegion();
    const double* const from = input->GetBufferPointer() + input->ComputeOffset(region.GetIndex());
    TPixel* const to = output->GetBufferPointer();
    const std::size_t count = region.GetNumberOfPixels();
    forEachOnThreads((count + mappedRun - 1) / mappedRun, workerThreads(), [&](std::size_t run) {
      for (std::size_t i = run * mappedRun, end = std::min(count, i + mappedRun); i < end; ++i) {
        to[i] = mappedValue<TPixel>(map_, from[i]);
      }
    });
  }

private:
  ValueMap map_;
};

} // namespace lamello
