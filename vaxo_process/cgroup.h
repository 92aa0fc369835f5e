#pragma once
// The limits a control group puts on this process: its CPU quota and its memory limit, the
// smallest of its own group and each parent up to the mount, in cgroup v2 and v1 alike. One
// reading of /proc/self/cgroup for both: the CPU count of cpus.h and the conversion memory
// budget of vaxo_core stand on it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo_process {

// The text of /proc/self/cgroup; nothing when it cannot be read.
std::optional<std::string> proc_self_cgroup();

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

// The smallest memory limit in bytes of the process's control group and its ancestors, read as
// cgroup_cpu_limit reads quotas: v2 <mount>/<path>/memory.max ("max": none), the memory
// controller's v1 line under <mount>/memory (memory.limit_in_bytes). Nothing when none is set.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_cgroup, const std::filesystem::path& mount);

}  // namespace vaxo_process
