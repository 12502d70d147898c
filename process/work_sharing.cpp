#include "process/work_sharing.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lamello {

void forEachOnThreads(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  // The first failure ends the work and is rethrown on the calling thread:
  // an exception that left a helper thread would end the process.
  std::mutex failed;
  std::exception_ptr failure;
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(failed);
        failure = failure ? failure : std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> helpers;
  // Where no more threads may start (a process limit), fewer share the work.
  try {
    for (std::size_t t = 1; t < std::min<std::size_t>(threads, count); ++t) {
      helpers.emplace_back(work);
    }
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& helper : helpers) {
    helper.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

unsigned workerThreads() {
  return std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

} // namespace lamello
