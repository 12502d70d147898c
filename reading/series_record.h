#pragma once

#include "common/value_range.h"

#include "itkPoint.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lamello {

// What a reader keeps of a whole series as its slabs pass, for the warnings
// of the whole volume, in a byte a slice and a few values a slab: which
// slices hold values the volume's type does not, every value seen, and the
// runs of slice positions read in list order, whose steps the sampling
// along the stack is checked by.
class SeriesRecord {
public:
  using Point = itk::Point<double, 3>;

  explicit SeriesRecord(std::size_t slices = 0) : beyond_(slices, 0) {}

  // The values of a slice, or of a piece of it; `fits` whether the
  // volume's type holds them.
  void noteValues(std::size_t slice, const ValueRange& range, bool fits);
  // The position of a slice whose header is read; the deviation of its step
  // from `spacing` where it follows the slice before it, none otherwise
  // (and for a slice already noted).
  std::optional<double> notePosition(std::size_t slice, const Point& position, double spacing);
  // The record of another reader of the same series (another rank's).
  void merge(const SeriesRecord& other);

  std::size_t slicesBeyond() const;
  std::optional<std::size_t> firstBeyond() const;
  const std::optional<ValueRange>& seen() const { return seen_; }
  // The largest deviation of a step between slices noted one after the
  // other, over every run.
  double mostDeviation(double spacing) const;

  // For another process: all but the flags of the slices beyond, which
  // `beyond` gives to be merged in place.
  std::string encoded() const;
  static SeriesRecord decoded(const std::string& text, std::size_t slices);
  std::vector<std::uint8_t>& beyond() { return beyond_; }

private:
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    Point firstPosition;
    Point lastPosition;
    double mostDeviation = 0;
  };
  static double deviation(const Point& from, const Point& to, double spacing);

  std::vector<std::uint8_t> beyond_;
  std::optional<ValueRange> seen_;
  // In slice order, none overlapping.
  std::vector<Run> runs_;
};

} // namespace lamello
