/*
 * Works out how many CPUs this process may use, as the smaller of its scheduler affinity and its
 * cgroup CPU quota. usable_cpus reads the process's group list and hands it to cgroup_cpu_limit,
 * which walks each relevant group folder up to the mount and keeps the tightest quota found. An
 * empty optional means "no limit known" throughout, so unreadable files and malformed numbers
 * never lower the count. The result is at least 1.
 */
#include "vaxo_json/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vaxo_json {

namespace fs = std::filesystem;

namespace {

constexpr long long kDefaultPeriodUs = 100000;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Accepts a number only if it fills the whole trimmed text: from_chars stops at the first foreign
// character, so "100ms" is caught by the end check and an overflow by the error code. Negative
// values pass, and callers must sort them out.
std::optional<long long> whole_number(std::string_view text) {
  text = trimmed(text);
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The text of a small file; nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

void keep_smaller(std::optional<double>& limit, std::optional<double> found) {
  if (found && (!limit || *found < *limit)) limit = found;
}

// The smallest limit that `read_limit` finds in the folder of the group `group` (a path below
// `top`) and in each of its parents up to `top`.
template <class ReadLimit>
std::optional<double> smallest_up_to(const fs::path& top, const fs::path& group, ReadLimit read_limit) {
  std::optional<double> limit;
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return limit;
  // relative_path drops the leading "/"; joining an absolute path to the mount would replace the
  // mount altogether.
  fs::path relative = group.relative_path().lexically_normal();
  // A group outside this mount's view ("/../x" in a cgroup namespace) is read at the mount.
  if (relative.empty() || relative == "." || *relative.begin() == "..") relative.clear();
  // A parent's quota also binds its children, so for /a/b the folders top/a/b, top/a and top are
  // read in turn. A missing folder is skipped, but the walk still goes on to its parents.
  for (fs::path dir = relative.empty() ? top : top / relative;; dir = dir.parent_path()) {
    if (fs::is_directory(dir, ec)) keep_smaller(limit, read_limit(dir));
    const fs::path left = dir.lexically_relative(top);
    if (left.empty() || left == "." || *left.begin() == "..") break;  // at the mount, never above it
  }
  return limit;
}

}  // namespace

// Reads "quota period": "150000 100000" gives 1.5 CPUs, "max 100000" no limit, and a lone "50000"
// is divided by the default period, giving 0.5.
std::optional<double> cpu_max_limit(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto blank = cpu_max.find(' ');
  const std::string_view quota = cpu_max.substr(0, blank);
  if (quota == "max") return std::nullopt;
  const auto q = whole_number(quota);
  const auto p = blank == std::string_view::npos ? std::optional<long long>(kDefaultPeriodUs)
                                                 : whole_number(cpu_max.substr(blank + 1));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> cfs_limit(std::string_view quota_us, std::string_view period_us) {
  const auto q = whole_number(quota_us);
  const auto p = whole_number(period_us);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;  // -1: no limit
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> cgroup_cpu_limit(std::string_view proc_cgroup, const fs::path& mount) {
  std::optional<double> limit;
  std::istringstream lines{std::string(proc_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // id:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path path = line.substr(second + 1);
    // The cgroup v2 entry has id 0 and no controllers, as in "0::/a/b". On a host that mounts both
    // versions, v1 lines are read too and the smallest limit wins.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      keep_smaller(limit, smallest_up_to(mount, path, [](const fs::path& dir) -> std::optional<double> {
                     const auto text = read_text(dir / "cpu.max");
                     return text ? cpu_max_limit(*text) : std::nullopt;
                   }));
      continue;
    }
    std::vector<std::string> names;
    std::istringstream split(controllers);
    for (std::string name; std::getline(split, name, ',');) names.push_back(name);
    // Whole names are compared, so a line with just "cpuset" or "cpuacct" does not count as "cpu".
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    // The v1 controller may be mounted under any of these names; a folder that does not exist
    // yields no limit.
    for (const char* folder : {"cpu,cpuacct", "cpuacct,cpu", "cpu"}) {
      const fs::path top = mount / folder;
      keep_smaller(limit, smallest_up_to(top, path, [](const fs::path& dir) -> std::optional<double> {
                     const auto quota = read_text(dir / "cpu.cfs_quota_us");
                     const auto period = read_text(dir / "cpu.cfs_period_us");
                     return quota && period ? cfs_limit(*quota, *period) : std::nullopt;
                   }));
    }
  }
  return limit;
}

std::size_t affinity_cpus() {
  // Masks of more CPUs than cpu_set_t holds are asked for with a larger set.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    // Saved before CPU_FREE, which could overwrite errno.
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    // EINVAL means the kernel's mask is larger than the set, so the size doubles and the call is
    // repeated; another error would not be cured by more room.
    if (error != EINVAL) break;
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t usable_cpus() {
  std::size_t cpus = affinity_cpus();
  if (const auto text = read_text("/proc/self/cgroup")) {
    if (const auto quota = cgroup_cpu_limit(*text, "/sys/fs/cgroup")) {
      // A fractional quota rounds up, so 1.5 gives 2 and 0.25 gives 1; the small subtraction keeps
      // a quotient a hair above 2 from becoming 3.
      const double rounded = std::ceil(*quota - 1e-9);
      cpus = std::min(cpus, static_cast<std::size_t>(std::max(1.0, rounded)));
    }
  }
  return std::max<std::size_t>(1, cpus);
}

}  // namespace vaxo_json
