/*
 * Draws a throttled progress line on a terminal: the constructor starts the clock, show() redraws
 * in place, and the destructor erases what was drawn.
 */
#include "reading/progress_line.h"

#include <cstdio>
#include <unistd.h>

namespace lamello {

ProgressLine::ProgressLine(std::size_t total, std::size_t sliceBytes)
    : shown_(::isatty(STDERR_FILENO) == 1), total_(total), sliceBytes_(sliceBytes),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

ProgressLine::~ProgressLine() {
  if (shown_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void ProgressLine::show(std::size_t done) {
  const auto now = std::chrono::steady_clock::now();
  // last_ starts at the construction time, so nothing is drawn in the first 200 ms.
  if (!shown_ || now - last_ < std::chrono::milliseconds(200)) {
    return;
  }
  last_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // 50 slices of 2,000,000 bytes in 4 s show 25.0 MB/s.
  std::fprintf(stderr, "\r\033[Klamello: %zu of %zu slices read, %.1f MB/s", done, total_,
               seconds > 0 ? double(done) * double(sliceBytes_) / seconds / 1e6 : 0.0);
  std::fflush(stderr);
}

} // namespace lamello
