#include "vaxo_process/cgroup.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

namespace vaxo_process {

namespace fs = std::filesystem;

namespace {

constexpr long long kDefaultPeriodUs = 100000;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  text = trimmed(text);
  Number n = 0;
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

template <class Limit>
void keep_smaller(std::optional<Limit>& limit, std::optional<Limit> found) {
  if (found && (!limit || *found < *limit)) limit = found;
}

// The smallest limit that `read_limit` finds in the folder of the group `group` (a path below
// `top`) and in each of its parents up to `top`.
template <class Limit, class ReadLimit>
std::optional<Limit> smallest_up_to(const fs::path& top, const fs::path& group, ReadLimit read_limit) {
  std::optional<Limit> limit;
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return limit;
  fs::path relative = group.relative_path().lexically_normal();
  // A group outside this mount's view ("/../x" in a cgroup namespace) is read at the mount.
  if (relative.empty() || relative == "." || *relative.begin() == "..") relative.clear();
  for (fs::path dir = relative.empty() ? top : top / relative;; dir = dir.parent_path()) {
    if (fs::is_directory(dir, ec)) keep_smaller(limit, read_limit(dir));
    const fs::path left = dir.lexically_relative(top);
    if (left.empty() || left == "." || *left.begin() == "..") break;  // at the mount, never above it
  }
  return limit;
}

// The smallest limit of the groups that the lines of /proc/self/cgroup ("id:controllers:path")
// name: the v2 line's group read by `read_v2` below the mount, and the v1 line of `controller`
// read by `read_v1` below each of `v1_folders` of the mount.
template <class Limit, class ReadV2, class ReadV1>
std::optional<Limit> group_limit(std::string_view proc_cgroup, const fs::path& mount, ReadV2 read_v2,
                                 std::string_view controller, std::initializer_list<const char*> v1_folders,
                                 ReadV1 read_v1) {
  std::optional<Limit> limit;
  std::istringstream lines{std::string(proc_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      keep_smaller(limit, smallest_up_to<Limit>(mount, path, read_v2));
      continue;
    }
    std::vector<std::string> names;
    std::istringstream split(controllers);
    for (std::string name; std::getline(split, name, ',');) names.push_back(name);
    if (std::find(names.begin(), names.end(), controller) == names.end()) continue;
    for (const char* folder : v1_folders) keep_smaller(limit, smallest_up_to<Limit>(mount / folder, path, read_v1));
  }
  return limit;
}

// A memory limit file's byte count; nothing for "max", 0 or what is not a whole number.
std::optional<std::uint64_t> memory_limit_file(const fs::path& file) {
  const auto text = read_text(file);
  const auto bytes = text ? whole_number<std::uint64_t>(*text) : std::nullopt;
  return bytes && *bytes > 0 ? bytes : std::nullopt;
}

}  // namespace

std::optional<std::string> proc_self_cgroup() { return read_text("/proc/self/cgroup"); }

std::optional<double> cpu_max_limit(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto blank = cpu_max.find(' ');
  const std::string_view quota = cpu_max.substr(0, blank);
  if (quota == "max") return std::nullopt;
  const auto q = whole_number<long long>(quota);
  const auto p = blank == std::string_view::npos ? std::optional<long long>(kDefaultPeriodUs)
                                                 : whole_number<long long>(cpu_max.substr(blank + 1));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> cfs_limit(std::string_view quota_us, std::string_view period_us) {
  const auto q = whole_number<long long>(quota_us);
  const auto p = whole_number<long long>(period_us);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;  // -1: no limit
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> cgroup_cpu_limit(std::string_view proc_cgroup, const fs::path& mount) {
  return group_limit<double>(
      proc_cgroup, mount,
      [](const fs::path& dir) -> std::optional<double> {
        const auto text = read_text(dir / "cpu.max");
        return text ? cpu_max_limit(*text) : std::nullopt;
      },
      "cpu", {"cpu,cpuacct", "cpuacct,cpu", "cpu"},
      [](const fs::path& dir) -> std::optional<double> {
        const auto quota = read_text(dir / "cpu.cfs_quota_us");
        const auto period = read_text(dir / "cpu.cfs_period_us");
        return quota && period ? cfs_limit(*quota, *period) : std::nullopt;
      });
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view proc_cgroup, const fs::path& mount) {
  return group_limit<std::uint64_t>(
      proc_cgroup, mount, [](const fs::path& dir) { return memory_limit_file(dir / "memory.max"); }, "memory",
      {"memory"}, [](const fs::path& dir) { return memory_limit_file(dir / "memory.limit_in_bytes"); });
}

}  // namespace vaxo_process
