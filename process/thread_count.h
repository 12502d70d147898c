#pragma once

#include <optional>
#include <string>

namespace lamello {

// Where no variable that ITK reads its thread count from is set, makes the
// library's global default the CPUs this process may use: those of its
// affinity mask (taskset, a batch system's binding), and no more than its
// cgroup CPU quota (a container's or a job's limit), rounded up, and no more
// than an address-space limit leaves room for the stacks of. ITK itself
// counts every CPU of the machine. Called once, before the library starts
// threads of its own.
void useTheProcessCpus();

// The CPUs of the calling thread's affinity mask.
unsigned affinityCpus();

// The CPU quota, in whole CPUs rounded up, of the cgroup that `procCgroup`
// (the text of /proc/self/cgroup) names under `cgroupRoot` and of its
// ancestors, the smallest; none where no quota is set (cgroup v2's cpu.max,
// v1's cpu.cfs_quota_us and cpu.cfs_period_us).
std::optional<unsigned> cgroupCpuQuota(const std::string& procCgroup,
                                       const std::string& cgroupRoot = "/sys/fs/cgroup");

} // namespace lamello
