#pragma once

#include "process/worker_pool.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace lamello {

// Workers that decode the slices of a piece, each slice once and in list
// order, as far as the calling thread has published them. The calling
// thread publishes, starts and finishes; it decodes too when it finishes.
class SliceDecoders {
public:
  explicit SliceDecoders(std::function<void(std::size_t)> decode);
  // Slices published and not yet taken are dropped.
  ~SliceDecoders();
  SliceDecoders(const SliceDecoders&) = delete;
  SliceDecoders& operator=(const SliceDecoders&) = delete;

  bool running() const { return workers_.size() > 0; }
  std::size_t published() const { return published_; }

  // Lets the threads take the slices below `end`.
  void publish(std::size_t end);
  // Adds workers until there are `count`.
  void start(std::size_t count);
  // Decodes on the calling thread too what is published and not taken, and
  // waits for the workers to finish theirs; `afterEach` runs on the calling
  // thread after each of its slices. More may be published afterwards.
  void finish(const std::function<void()>& afterEach);
  // Decodes on the calling thread the next slice published and not taken;
  // false where there is none.
  bool decodeOne();

private:
  // The next slice, once it is published; none once every published one is
  // taken and no more will come.
  std::optional<std::size_t> claim();

  std::function<void(std::size_t)> decode_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t next_ = 0;
  // Written by the calling thread only, so it reads it without the lock.
  std::size_t published_ = 0;
  bool closed_ = false;
  WorkerJobs workers_;
};

} // namespace lamello
