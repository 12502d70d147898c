#pragma once

#include <chrono>
#include <cstddef>

namespace lamello {

// One self-overwriting line on standard error while slices are read:
// slices read of the total and MB/s, cleared at the end. Nothing at all
// when standard error is not a terminal, so scripts see what they always
// saw. Used from one thread only.
class ProgressLine {
public:
  ProgressLine(std::size_t total, std::size_t sliceBytes);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows `done` slices read, at most five times a second.
  void show(std::size_t done);

private:
  bool shown_;
  bool drawn_ = false;
  std::size_t total_;
  std::size_t sliceBytes_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

} // namespace lamello
