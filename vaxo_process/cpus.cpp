/*
 * Counts CPUs by asking the kernel for the affinity mask, doubling the mask until it fits, then
 * lowers that count to the control group's quota if one is found.
 */
#include "vaxo_process/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

namespace vaxo_process {

std::size_t affinity_cpus() {
  // Masks of more CPUs than cpu_set_t holds are asked for with a larger set.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    // Saved before CPU_FREE, which may overwrite errno; only EINVAL leads on to the next, larger
    // set.
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (error != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t usable_cpus() {
  std::size_t cpus = affinity_cpus();
  if (const auto text = proc_self_cgroup()) {
    if (const auto quota = cgroup_cpu_limit(*text, "/sys/fs/cgroup")) {
      // The 1e-9 keeps floating-point noise from adding a CPU: 2.0000000001 gives 2, while 1.5
      // still gives 2.
      const double rounded = std::ceil(*quota - 1e-9);
      cpus = std::min(cpus, static_cast<std::size_t>(std::max(1.0, rounded)));
    }
  }
  return std::max<std::size_t>(1, cpus);
}

}  // namespace vaxo_process
