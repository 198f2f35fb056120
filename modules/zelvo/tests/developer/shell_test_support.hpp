#pragma once

// What the shell tool's tests share: whether a process group has ended.

#include <sys/types.h>

#include <algorithm>

#include "testing/process_probe.hpp"

namespace zelvo::developer::testing {

// No process of the group runs any more. A killed background process that was orphaned may stay
// a zombie until the system's init reaps it: that counts as ended.
inline bool group_ended(pid_t group) {
  const auto members = zelvo_testing::members_of_group(group);
  return std::ranges::all_of(members, [](pid_t pid) { return zelvo_testing::process_dead(pid); });
}

}  // namespace zelvo::developer::testing
