/*
 * Hands slice numbers from one publishing thread to the workers and runs the decode function on
 * each, outside the lock. The slices from next_ up to published_ are ready and not taken, and
 * next_ moves under the mutex, so no two threads get the same slice. closed_ tells waiting threads
 * that no more will come.
 */
#include "reading/slice_decoders.h"

#include <utility>

namespace lamello {

SliceDecoders::SliceDecoders(std::function<void(std::size_t)> decode)
    : decode_(std::move(decode)) {}

SliceDecoders::~SliceDecoders() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    published_ = next_;
  }
  wake_.notify_all();
  workers_.wait();
}

void SliceDecoders::publish(std::size_t end) {
  std::size_t added = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    added = end > published_ ? end - published_ : 0;
    published_ = end;
  }
  // One slice more wakes one thread: waking them all for it costs the
  // header thread more than small slices take to decode.
  if (added == 1) {
    wake_.notify_one();
  } else if (added > 1) {
    wake_.notify_all();
  }
}

void SliceDecoders::start(std::size_t count) {
  while (workers_.size() < count) {
    workers_.add([this] {
      while (const auto k = claim()) {
        decode_(*k);
      }
    });
  }
}

void SliceDecoders::finish(const std::function<void()>& afterEach) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  while (const auto k = claim()) {
    decode_(*k);
    afterEach();
  }
  workers_.wait();
  // Opened again once the workers are done: otherwise workers started later would leave claim as
  // soon as nothing is published.
  closed_ = false;
}

bool SliceDecoders::decodeOne() {
  std::size_t k = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= published_) {
      return false;
    }
    k = next_++;
  }
  decode_(k);
  return true;
}

std::optional<std::size_t> SliceDecoders::claim() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return next_ < published_ || closed_; });
  // Tested before giving up, so slices already published are still handed out after closing.
  if (next_ < published_) {
    return next_++;
  }
  return std::nullopt;
}

} // namespace lamello
