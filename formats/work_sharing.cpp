/*
 * Spreads indices over threads through one shared counter, so a thread that finishes a short task
 * just takes the next index.
 */
#include "work_sharing.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace lamello {

void forEachOnThreads(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      task(i);
    }
  };
  std::vector<std::thread> helpers;
  // Starts at 1 because the caller works too: 3 tasks on 8 threads start 2 helpers.
  for (std::size_t t = 1; t < std::min<std::size_t>(threads, count); ++t) {
    helpers.emplace_back(work);
  }
  work();
  for (std::thread& helper : helpers) {
    helper.join();
  }
}

unsigned workerThreads() {
  return std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

} // namespace lamello
