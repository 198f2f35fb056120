#include <gtest/gtest.h>

#include <limits>

#include "zelvo/agents/services/machine_construction.hpp"

namespace zelvo::agents {
namespace {

TEST(CompactionFigures, ThresholdAndCutoffFollowTheContextWindow) {
  struct Case {
    std::uint64_t context_limit;
    double threshold;
    std::optional<std::uint64_t> configured_cutoff;
    double effective;
    std::uint64_t cutoff;
  };
  const std::vector<Case> cases{
      {8192, 0.8, std::nullopt, 0.8, 10},
      {128000, 0.8, std::nullopt, 0.8, 15},
      {200000, 0.8, std::nullopt, 0.8, 24},
      {1000000, 0.8, std::nullopt, 0.225, 33},
      {200000, 1.5, std::nullopt, 1.5, 24},  // outside (0, 1): passed on, the cutoff uses 0.8
      {200000, 0.8, 3, 0.8, 3},              // a configured cutoff has no lower bound
      {0, 0.8, std::nullopt, 0.8, 10},
      {100000000, 0.8, std::nullopt, 0.00225, 33},
      {std::numeric_limits<std::uint64_t>::max(), 1.5, std::nullopt, 1.5, 500},
  };
  for (const auto& c : cases) {
    const double effective = effective_compact_threshold(c.threshold, 225000, c.context_limit);
    EXPECT_DOUBLE_EQ(effective, c.effective) << c.context_limit;
    EXPECT_EQ(tool_call_cutoff(c.configured_cutoff, effective, c.context_limit), c.cutoff) << c.context_limit;
  }
}

}  // namespace
}  // namespace zelvo::agents
