#include "vaxo_process/cgroup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(UsableCpus, QuotaFilesAreReadAsTheKernelWritesThem) {
  const struct {
    const char* text;
    std::optional<double> cpus;
  } cpu_max[] = {{"max 100000\n", std::nullopt}, {"150000 100000\n", 1.5}, {"200000 100000", 2.0},
                 {"50000 100000\n", 0.5},        {"100000\n", 1.0},         {"", std::nullopt},
                 {"abc 100000", std::nullopt},   {"0 100000", std::nullopt}, {"100000 0", std::nullopt},
                 {"-1 100000", std::nullopt}};
  for (const auto& c : cpu_max) EXPECT_EQ(vaxo_process::cpu_max_limit(c.text), c.cpus) << c.text;

  const struct {
    const char *quota, *period;
    std::optional<double> cpus;
  } cfs[] = {{"-1\n", "100000\n", std::nullopt}, {"50000\n", "100000\n", 0.5}, {"400000", "100000", 4.0},
             {"", "100000", std::nullopt},       {"x", "100000", std::nullopt}, {"50000", "0", std::nullopt}};
  for (const auto& c : cfs) EXPECT_EQ(vaxo_process::cfs_limit(c.quota, c.period), c.cpus) << c.quota;
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vaxo-cgroup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  fs::path root_;
};

// The smallest quota on the way from the process's group up to the mount counts; groups the
// mount does not show are skipped; v1 and v2 lines are both read.
TEST_F(CgroupTree, TheSmallestQuotaOfTheGroupAndItsParentsCounts) {
  write("cpu.max", "max 100000\n");  // a container's own root, as it sees it
  write("system.slice/cpu.max", "300000 100000\n");
  write("system.slice/vaxo.service/cpu.max", "max 100000\n");
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("0::/system.slice/vaxo.service\n", root_), 3.0);
  write("system.slice/vaxo.service/cpu.max", "150000 100000\n");
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("0::/system.slice/vaxo.service\n", root_), 1.5);
  // A group the mount does not show (a container that sees its group as the root), and one
  // outside the namespace's view: the mount's own quota.
  write("cpu.max", "200000 100000\n");
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("0::/docker/0123abcd\n", root_), 2.0);
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("0::/../../elsewhere\n", root_), 2.0);
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("0::/\n", root_), 2.0);

  // cgroup v1: the cpu controller's line, under its own folder of the mount.
  write("cpu,cpuacct/kubepods/pod1/cpu.cfs_quota_us", "50000\n");
  write("cpu,cpuacct/kubepods/pod1/cpu.cfs_period_us", "100000\n");
  write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  const std::string v1 = "12:memory:/kubepods/pod1\n4:cpu,cpuacct:/kubepods/pod1\n1:name=systemd:/kubepods/pod1\n";
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit(v1, root_), 0.5);
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("12:memory:/kubepods/pod1\n", root_), std::nullopt);  // no cpu line
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("garbage\n\n", root_), std::nullopt);
  EXPECT_EQ(vaxo_process::cgroup_cpu_limit("0::/x\n", root_ / "absent"), std::nullopt);
}

// Memory limits are read along the same groups: v2 "memory.max" ("max" is none), v1's memory
// controller under its folder; the smallest of the group and its parents counts.
TEST_F(CgroupTree, TheSmallestMemoryLimitOfTheGroupAndItsParentsCounts) {
  write("memory.max", "max\n");
  write("system.slice/memory.max", "8589934592\n");
  write("system.slice/vaxo.service/memory.max", "max\n");
  EXPECT_EQ(vaxo_process::cgroup_memory_limit("0::/system.slice/vaxo.service\n", root_), 8589934592u);
  write("system.slice/vaxo.service/memory.max", "1073741824\n");
  EXPECT_EQ(vaxo_process::cgroup_memory_limit("0::/system.slice/vaxo.service\n", root_), 1073741824u);
  EXPECT_EQ(vaxo_process::cgroup_memory_limit("0::/../../elsewhere\n", root_), std::nullopt);  // the mount's "max"

  write("memory/kubepods/pod1/memory.limit_in_bytes", "536870912\n");
  write("memory/memory.limit_in_bytes", "9223372036854771712\n");  // v1's "no limit"
  const std::string v1 = "4:cpu,cpuacct:/kubepods/pod1\n12:memory:/kubepods/pod1\n";
  EXPECT_EQ(vaxo_process::cgroup_memory_limit(v1, root_), 536870912u);
  write("memory/kubepods/pod1/memory.limit_in_bytes", "garbage\n");
  EXPECT_EQ(vaxo_process::cgroup_memory_limit(v1, root_), 9223372036854771712u);
  EXPECT_EQ(vaxo_process::cgroup_memory_limit("4:cpu,cpuacct:/kubepods/pod1\n", root_), std::nullopt);  // no memory line
}

}  // namespace
