#pragma once
// How many CPUs this process may run on: the count of its CPU affinity mask (taskset, cpusets),
// bounded by the CPU quota of its control group (a container's CPU limit) where one is set.
// Every default that is sized by the cores (the I/O threads and route workers of `vaxo serve`,
// the jobs a `vaxo worker` runs at once, the helper threads of vaxo_json/parallel.h) counts them
// here, so that a process pinned to 4 of 64 cores, or given 2 CPUs by its container, starts the
// threads of 4 or 2 and not of 64.
#include <cstddef>

#include "vaxo_process/cgroup.h"

namespace vaxo_process {

// The CPUs the calling process may use now: the affinity count, at most the cgroup quota
// rounded up, at least 1. Reads /proc and /sys on each call (a few small files).
std::size_t usable_cpus();

// The CPUs of the affinity mask of the calling thread (std::thread::hardware_concurrency when
// it cannot be read), at least 1.
std::size_t affinity_cpus();

}  // namespace vaxo_process
