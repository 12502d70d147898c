#pragma once

#include <cstddef>
#include <functional>

namespace lamello {

// Runs `task` for every index below `count` on up to `threads` threads, the
// calling one among them, and returns when all are done.
void forEachOnThreads(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t)>& task);

// The thread count the writers compress on: the one slices are decoded on.
unsigned compressionThreads();

} // namespace lamello
