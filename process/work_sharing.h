#pragma once

#include <cstddef>
#include <functional>

namespace lamello {

// Runs `task` for every index below `count` on up to `threads` threads, the
// calling one among them, and returns when all are done.
void forEachOnThreads(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t)>& task);

// The threads that slices are decoded and volumes compressed on: the
// library's global default, which honours ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS
// and the CPUs the process may use.
unsigned workerThreads();

} // namespace lamello
