#include "process/thread_count.h"

#include "itkMultiThreaderBase.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <vector>

namespace lamello {
namespace {

// The variables ITK 5.2 takes its default thread count from, in its order:
// those that ITK_NUMBER_OF_THREADS_ENV_LIST names, or NSLOTS (Grid Engine),
// then ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS.
bool itkThreadCountIsSet() {
  const char* list = std::getenv("ITK_NUMBER_OF_THREADS_ENV_LIST");
  std::istringstream names(std::string(list != nullptr ? list : "NSLOTS") +
                           ":ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
  for (std::string name; std::getline(names, name, ':');) {
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr && std::atoi(value) > 0) {
      return true;
    }
  }
  return false;
}

// Under an address-space limit every thread's stack counts against it, and
// stacks that fill it leave the decoders nothing: no more threads than a
// quarter of the limit holds the default stack of.
std::optional<unsigned> threadsTheAddressSpaceHolds() {
  struct rlimit limit {};
  pthread_attr_t attributes;
  std::size_t stack = 0;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      ::pthread_getattr_default_np(&attributes) != 0) {
    return std::nullopt;
  }
  ::pthread_attr_getstacksize(&attributes, &stack);
  ::pthread_attr_destroy(&attributes);
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, limit.rlim_cur / 4 / std::max<std::size_t>(stack, 1)));
}

// Whole CPUs in `quota` microseconds per `period`, rounded up.
std::optional<unsigned> cpusOf(double quota, double period) {
  if (quota <= 0 || period <= 0) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::max(1.0, std::ceil(quota / period)));
}

std::optional<unsigned> quotaIn(const std::string& folder, bool unified) {
  if (unified) {
    std::ifstream in(folder + "/cpu.max");
    std::string quota;
    double period = 0;
    if (in >> quota >> period && quota != "max") {
      return cpusOf(std::atof(quota.c_str()), period);
    }
    return std::nullopt;
  }
  double quota = 0;
  double period = 0;
  std::ifstream(folder + "/cpu.cfs_quota_us") >> quota;
  std::ifstream(folder + "/cpu.cfs_period_us") >> period;
  return cpusOf(quota, period);
}

} // namespace

unsigned affinityCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return 0;
  }
  return static_cast<unsigned>(CPU_COUNT(&cpus));
}

std::optional<unsigned> cgroupCpuQuota(const std::string& procCgroup,
                                       const std::string& cgroupRoot) {
  std::optional<unsigned> least;
  std::istringstream lines(procCgroup);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy:controllers:path"; v2's has no controllers.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool unified = controllers.empty();
    std::string mount = cgroupRoot;
    if (!unified) {
      std::istringstream names(controllers);
      bool cpu = false;
      for (std::string name; std::getline(names, name, ',');) {
        cpu = cpu || name == "cpu";
      }
      if (!cpu) {
        continue;
      }
      mount += "/" + controllers;
    }
    // The cgroup and every ancestor: the tightest quota holds.
    while (true) {
      const auto quota = quotaIn(mount + path, unified);
      if (quota && (!least || *quota < *least)) {
        least = quota;
      }
      if (path.empty() || path == "/") {
        break;
      }
      path = path.substr(0, path.rfind('/'));
    }
  }
  return least;
}

namespace {

// Every pipeline object of the library makes a threader. The library's
// default one shares a pool that it starts, a thread per CPU, when the first
// object is made; lamello's pipeline never uses it, and where threads cannot
// start (a process limit) the pool's start throws and leaves it broken. So
// the pool is started here with one thread, where one can start; where none
// can, the plain threader is used, which starts threads only for filters
// that split their work (lamello has none) but costs more per object.
void startTheLibrarysPool() {
  if (itk::MultiThreaderBase::GetGlobalDefaultThreader() !=
      itk::MultiThreaderBase::ThreaderEnum::Pool) {
    return;
  }
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    itk::MultiThreaderBase::SetGlobalDefaultThreader(
        itk::MultiThreaderBase::ThreaderEnum::Platform);
    return;
  }
  const unsigned threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
  itk::ThreadPool::GetInstance();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
}

} // namespace

void useTheProcessCpus() {
  // The count first: the library's own count of the CPUs reads all of
  // /proc/cpuinfo.
  if (!itkThreadCountIsSet()) {
    std::ifstream in("/proc/self/cgroup");
    const std::string cgroups{std::istreambuf_iterator<char>(in), {}};
    unsigned cpus = std::max(1u, affinityCpus());
    if (const auto quota = cgroupCpuQuota(cgroups)) {
      cpus = std::min(cpus, *quota);
    }
    if (const auto held = threadsTheAddressSpaceHolds()) {
      cpus = std::min(cpus, *held);
    }
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(cpus);
  }
  startTheLibrarysPool();
}

} // namespace lamello
