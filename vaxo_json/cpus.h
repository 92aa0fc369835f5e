#pragma once
// How many CPUs this process may run on: the count of its CPU affinity mask (taskset, cpusets),
// bounded by the CPU quota of its control group (a container's CPU limit) where one is set.
// Every default that is sized by the cores (the I/O threads and route workers of `vaxo serve`,
// the jobs a `vaxo worker` runs at once, the helper threads of parallel.h) counts them here, so
// that a process pinned to 4 of 64 cores, or given 2 CPUs by its container, starts the threads
// of 4 or 2 and not of 64.
//
// It sits in the lowest layer that needs it: the thread budget of parallel.h counts the same
// CPUs, and this layer depends on nothing of ours.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vaxo_json {

// The CPUs the calling process may use now: the affinity count, at most the cgroup quota
// rounded up, at least 1. Reads /proc and /sys on each call (a few small files).
std::size_t usable_cpus();

// The CPUs of the affinity mask of the calling thread (std::thread::hardware_concurrency when
// it cannot be read), at least 1.
std::size_t affinity_cpus();

// The quota of a cgroup v2 `cpu.max` text ("150000 100000" -> 1.5 CPUs); nothing for "max ..."
// (no limit) or a text that is not "<quota> [<period>]" (period 100000 when left out).
std::optional<double> cpu_max_limit(std::string_view cpu_max);
// The quota of cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us` texts ("50000", "100000"
// -> 0.5 CPUs); nothing for the quota -1 (no limit) or texts that are not positive integers.
std::optional<double> cfs_limit(std::string_view quota_us, std::string_view period_us);

// The smallest CPU quota of the process's control group and its ancestors: `proc_cgroup` is the
// text of /proc/self/cgroup, `mount` the folder where the cgroup file systems are mounted
// (/sys/fs/cgroup). A cgroup v2 line ("0::/path") is looked up as <mount>/<path>/cpu.max, the
// cpu controller's v1 line ("4:cpu,cpuacct:/path") under <mount>/cpu,cpuacct, <mount>/cpuacct,cpu
// or <mount>/cpu; a folder that is not there (a container that sees its own group as the root)
// is skipped. Nothing when no quota is set.
std::optional<double> cgroup_cpu_limit(std::string_view proc_cgroup, const std::filesystem::path& mount);

}  // namespace vaxo_json
