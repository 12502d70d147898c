/*
 * Gathers, slab by slab, what the warnings of a whole volume need: the range of values seen, a
 * flag for each slice whose values do not fit, and runs of consecutive slice positions. Slices
 * noted one by one grow the runs, merge joins the records of other readers, and the questions
 * about the whole volume are answered from the result. Between processes a record travels as a
 * flat string of doubles in memory layout, four for the values and then nine for each run, so
 * encoded and decoded must keep to the same order.
 */
#include "reading/series_record.h"

#include "itkMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace lamello {
namespace {

void put(std::string& text, double value) {
  text.append(reinterpret_cast<const char*>(&value), sizeof value);
}

double take(const std::string& text, std::size_t& at) {
  // Checked before the copy, so a text that ends in the middle of a value gives this exception and
  // not a read past its end.
  if (at + sizeof(double) > text.size()) {
    throw std::runtime_error("a series record cut short");
  }
  double value = 0;
  std::memcpy(&value, text.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

} // namespace

void SeriesRecord::noteValues(std::size_t slice, const ValueRange& range, bool fits) {
  seen_ = seen_ ? seen_->with(range) : range;
  // A slice beyond the flags, as in a record made for no slices, still widens the range seen.
  if (!fits && slice < beyond_.size()) {
    beyond_[slice] = 1;
  }
}

double SeriesRecord::deviation(const Point& from, const Point& to, double spacing) {
  // As the library's series reader measures it.
  const double step = (to - from).GetNorm();
  return itk::Math::AlmostEquals(step, spacing) ? 0.0 : std::abs(spacing - step);
}

std::optional<double> SeriesRecord::notePosition(std::size_t slice, const Point& position,
                                                 double spacing) {
  // The runs stay in slice order: the run before the slice holds it, or
  // ends just before it and grows by it.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), slice,
                                      [](std::size_t s, const Run& run) { return s < run.first; });
  if (after != runs_.begin()) {
    Run& before = *std::prev(after);
    if (slice <= before.last) {
      return std::nullopt;
    }
    // With a run of slices 0 to 4, noting slice 5 makes it 0 to 5 and measures the step from 4 to
    // 5; noting slice 7 starts a run of its own.
    if (before.last + 1 == slice) {
      const double most = deviation(before.lastPosition, position, spacing);
      before.last = slice;
      before.lastPosition = position;
      before.mostDeviation = std::max(before.mostDeviation, most);
      return most;
    }
  }
  // A slice just before the next run is not joined to it: mostDeviation measures the step where
  // two runs meet.
  runs_.insert(after, Run{slice, slice, position, position, 0.0});
  return std::nullopt;
}

void SeriesRecord::merge(const SeriesRecord& other) {
  if (other.seen_) {
    seen_ = seen_ ? seen_->with(*other.seen_) : other.seen_;
  }
  for (std::size_t i = 0; i < other.beyond_.size() && i < beyond_.size(); ++i) {
    beyond_[i] |= other.beyond_[i];
  }
  // Runs are put side by side, not fused, so they stay free of overlap only where the two records
  // cover different slices.
  runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
  std::sort(runs_.begin(), runs_.end(),
            [](const Run& a, const Run& b) { return a.first < b.first; });
}

std::size_t SeriesRecord::slicesBeyond() const {
  return static_cast<std::size_t>(std::count(beyond_.begin(), beyond_.end(), 1));
}

std::optional<std::size_t> SeriesRecord::firstBeyond() const {
  const auto first = std::find(beyond_.begin(), beyond_.end(), 1);
  if (first == beyond_.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(first - beyond_.begin());
}

double SeriesRecord::mostDeviation(double spacing) const {
  const std::vector<Run>& runs = runs_;
  double most = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    most = std::max(most, runs[k].mostDeviation);
    // The step between two runs that meet, as two ranks' slabs do.
    if (k > 0 && runs[k - 1].last + 1 == runs[k].first) {
      most = std::max(most, deviation(runs[k - 1].lastPosition, runs[k].firstPosition, spacing));
    }
  }
  return most;
}

std::string SeriesRecord::encoded() const {
  std::string text;
  put(text, seen_ ? 1.0 : 0.0);
  put(text, seen_ ? seen_->lowest : 0.0);
  put(text, seen_ ? seen_->highest : 0.0);
  put(text, seen_ ? static_cast<double>(seen_->nans) : 0.0);
  for (const Run& run : runs_) {
    // Slice numbers pass through a double, which holds integers exactly up to 2 to the power 53.
    put(text, static_cast<double>(run.first));
    put(text, static_cast<double>(run.last));
    for (unsigned d = 0; d < 3; ++d) {
      put(text, run.firstPosition[d]);
      put(text, run.lastPosition[d]);
    }
    put(text, run.mostDeviation);
  }
  return text;
}

SeriesRecord SeriesRecord::decoded(const std::string& text, std::size_t slices) {
  SeriesRecord record(slices);
  std::size_t at = 0;
  const bool seen = take(text, at) != 0;
  const double lowest = take(text, at);
  const double highest = take(text, at);
  const double nans = take(text, at);
  // The range is taken from the text even where no value was seen, so that the runs start at the
  // same place.
  if (seen) {
    record.seen_ = ValueRange{lowest, highest, static_cast<std::uint64_t>(nans)};
  }
  while (at < text.size()) {
    Run run;
    run.first = static_cast<std::uint64_t>(take(text, at));
    run.last = static_cast<std::uint64_t>(take(text, at));
    for (unsigned d = 0; d < 3; ++d) {
      run.firstPosition[d] = take(text, at);
      run.lastPosition[d] = take(text, at);
    }
    run.mostDeviation = take(text, at);
    record.runs_.push_back(run);
  }
  return record;
}

} // namespace lamello
