#include "vaxo_process/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// A thread pinned to one CPU (as under `taskset -c 0`) counts one; the cgroup never raises the
// count above the affinity mask.
TEST(UsableCpus, FollowTheAffinityMask) {
  const std::size_t all = vaxo_process::usable_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, vaxo_process::affinity_cpus());
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  std::size_t pinned = 0, pinned_affinity = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = vaxo_process::usable_cpus();
    pinned_affinity = vaxo_process::affinity_cpus();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(pinned_affinity, 1u);
}

}  // namespace
