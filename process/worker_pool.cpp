#include "process/worker_pool.h"

#include "process/crash_stack.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lamello {

struct WorkerJobs::Count {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
};

struct WorkerJobs::Job {
  std::function<void()> run;
  std::shared_ptr<Count> count;
  // Whoever sets it first runs the job: a worker, or the waiting thread.
  std::atomic<bool> taken{false};

  void runOnce() {
    if (taken.exchange(true)) {
      return;
    }
    run();
    const std::lock_guard<std::mutex> lock(count->mutex);
    if (--count->running == 0) {
      count->done.notify_all();
    }
  }
};

namespace {

class WorkerPool {
public:
  // Never destroyed: a worker may still hold a job's last reference when the
  // process exits, and joining there would wait on it.
  static WorkerPool& instance() {
    static WorkerPool* const pool = new WorkerPool;
    return *pool;
  }

  void post(std::shared_ptr<WorkerJobs::Job> job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return;
    }
    // Where no more threads may start, the job waits for a worker or for
    // the thread that waits for it.
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
    }
  }

private:
  void work() {
    useCrashStack();
    for (;;) {
      std::shared_ptr<WorkerJobs::Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        wake_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->runOnce();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<WorkerJobs::Job>> queue_;
  std::size_t idle_ = 0;
};

} // namespace

WorkerJobs::WorkerJobs() : count_(std::make_shared<Count>()) {}

WorkerJobs::~WorkerJobs() {
  wait();
}

void WorkerJobs::add(std::function<void()> job) {
  auto entry = std::make_shared<Job>();
  entry->run = std::move(job);
  entry->count = count_;
  {
    const std::lock_guard<std::mutex> lock(count_->mutex);
    ++count_->running;
  }
  jobs_.push_back(entry);
  WorkerPool::instance().post(std::move(entry));
}

void WorkerJobs::wait() {
  for (const std::shared_ptr<Job>& job : jobs_) {
    job->runOnce();
  }
  std::unique_lock<std::mutex> lock(count_->mutex);
  count_->done.wait(lock, [this] { return count_->running == 0; });
  jobs_.clear();
}

void forEachOnThreads(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  // An exception that left a worker would end the process.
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
  {
    WorkerJobs helpers;
    for (std::size_t t = 1; t < std::min<std::size_t>(threads, count); ++t) {
      helpers.add(work);
    }
    work();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

unsigned workerThreads() {
  return std::max(1u, itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

} // namespace lamello
