#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace lamello {

// The run's worker threads: started as work first needs them and kept for
// the rest of the run, so that decoding slices and compressing blocks,
// batch after batch, start no thread again.

// Jobs handed to the workers, waited for together. A job that no worker has
// taken when the jobs are waited for (all busy, or none could start under a
// process limit) runs on the waiting thread.
class WorkerJobs {
public:
  WorkerJobs();
  // Waits for the jobs, as wait() does.
  ~WorkerJobs();
  WorkerJobs(const WorkerJobs&) = delete;
  WorkerJobs& operator=(const WorkerJobs&) = delete;

  void add(std::function<void()> job);
  std::size_t size() const { return jobs_.size(); }
  void wait();

  struct Job;
  struct Count;

private:
  std::shared_ptr<Count> count_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

// Runs `task` for every index below `count` on up to `threads` threads, the
// calling one among them, and returns when all are done. The first failure
// ends the work and is rethrown here.
void forEachOnThreads(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t)>& task);

// The threads that slices are decoded and volumes compressed on: the
// library's global default, which honours ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS
// and the CPUs the process may use.
unsigned workerThreads();

} // namespace lamello
