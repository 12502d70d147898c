#include "reading/slice_decoders.h"

#include "process/crash_stack.h"

#include <system_error>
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
  join();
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
  // Where no more threads may start (a process limit), the ones started
  // and the calling thread, in finish, decode the rest.
  try {
    while (threads_.size() < count) {
      threads_.emplace_back([this] {
        useCrashStack();
        while (const auto k = claim()) {
          decode_(*k);
        }
      });
    }
  } catch (const std::system_error&) {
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
  join();
  closed_ = false;
}

std::optional<std::size_t> SliceDecoders::claim() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return next_ < published_ || closed_; });
  if (next_ < published_) {
    return next_++;
  }
  return std::nullopt;
}

void SliceDecoders::join() {
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

} // namespace lamello
