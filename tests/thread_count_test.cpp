/*
 * Checks the CPU counts that lamello takes from cgroup quotas and from the affinity mask. The
 * quota test builds small cgroup trees in the scratch directory and passes them as the root, so
 * the machine's own limits play no part. The affinity test changes settings that outlive it, so it
 * saves the mask, ITK's variable and ITK's thread count and puts them back before its last checks.
 */
#include "process/thread_count.h"
#include "slice_fixtures.h"

#include "itkMultiThreaderBase.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <string>

#include <gtest/gtest.h>

namespace {

class ThreadCount : public ScratchTest {
protected:
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name)) << text;
  }
};

TEST_F(ThreadCount, CgroupQuotasRoundUpAndTheTightestAncestorHolds) {
  put("v2/cpu.max", "max 100000\n");
  // 350000 / 100000 is 3.5 CPUs, rounded up to 4. The job below sets no limit of its own, so its
  // parent's 4 holds.
  put("v2/batch/cpu.max", "350000 100000\n");
  put("v2/batch/job/cpu.max", "max 100000\n");
  put("v2/free/cpu.max", "max 100000\n");
  put("v2/small/cpu.max", "20000 100000\n");
  // Here quota and period are separate files: 200000 / 100000 is 2 CPUs, while the root's -1 sets
  // no limit.
  put("v1/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  put("v1/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  put("v1/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("v1/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  const struct {
    const char* root;
    const char* procCgroup;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"v2", "0::/batch/job\n", 4u},
      {"v2", "0::/free\n", std::nullopt},
      {"v2", "0::/small\n", 1u},
      {"v2", "0::/\n", std::nullopt},
      {"v1", "4:memory:/job\n3:cpu,cpuacct:/job\n", 2u},
      {"v1", "3:cpu,cpuacct:/\n", std::nullopt},
      {"v1", "4:memory:/job\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.procCgroup);
    EXPECT_EQ(lamello::cgroupCpuQuota(c.procCgroup, path(c.root)), c.cpus);
  }
}

// The affinity mask sets the default; a variable that ITK reads wins.
TEST_F(ThreadCount, TheAffinityMaskSetsTheDefaultUnlessAVariableDoes) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  // Keeps the first two allowed CPUs, or the only one, hence the range of 1 to 2 checked at the
  // end.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const unsigned before = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const char* set = std::getenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
  // Copied, since changing the environment below may invalidate the pointer from getenv.
  const std::string earlier = set != nullptr ? set : "";
  EXPECT_EQ(lamello::affinityCpus(), static_cast<unsigned>(CPU_COUNT(&two)));

  ::unsetenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
  ::unsetenv("NSLOTS");
  lamello::useTheProcessCpus();
  const unsigned fromMask = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "5", 1);
  // 7 is neither the variable's 5 nor a count the two-CPU mask gives, so finding it afterwards
  // shows that the call left ITK's setting alone.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(7);
  lamello::useTheProcessCpus();
  const unsigned withVariable = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();

  if (set != nullptr) {
    ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", earlier.c_str(), 1);
  } else {
    ::unsetenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(before);
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_LE(fromMask, 2u);
  EXPECT_GE(fromMask, 1u);
  EXPECT_EQ(withVariable, 7u);
}

} // namespace
