/*
 * Checks how ToolChainTracker groups consecutive tool calls into chains and when it hands a
 * finished chain back. Requests join the open chain, closing it ends the growth, and answers are
 * matched by request id. A chain of two or more calls comes back exactly once, from whichever
 * comes last: the close or the final answer. Until then a closed chain counts as waiting, and
 * several can wait together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvo/acp/server/prompt_turn/tool_chain.hpp"

namespace zelvo::acp {
namespace {

namespace pt = zelvo_provider_types;

// The tool call is the same for each request, since the tests tell requests apart by id alone.
pt::ToolRequest request(std::string id) {
  pt::ToolRequest r;
  r.id = std::move(id);
  r.tool_call =
      pt::mcp::CallToolRequestParams{std::nullopt, "developer__shell", std::nullopt, std::nullopt, std::nullopt};
  return r;
}

// No chain gives an empty list, so a comparison with expected ids fails plainly instead of reading
// an empty optional.
std::vector<std::string> ids(const std::optional<ToolChain>& chain) {
  std::vector<std::string> out;
  if (chain) {
    for (const auto& r : *chain) out.push_back(r.id);
  }
  return out;
}

TEST(ToolChainTracker, AChainClosedBeforeItsAnswersIsHandedOnWithItsLastAnswer) {
  ToolChainTracker chain;
  chain.push_request(request("A"));
  chain.push_request(request("B"));
  EXPECT_FALSE(chain.close_chain().has_value());
  EXPECT_EQ(chain.waiting_chains(), 1u);
  EXPECT_FALSE(chain.mark_response("A").has_value());
  auto completed = chain.mark_response("B");
  // In the order the model asked: the first call anchors the chain.
  EXPECT_EQ(ids(completed), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(chain.waiting_chains(), 0u);
  // The chain was handed out with the first answer to B, so a repeated answer finds nothing to
  // complete.
  EXPECT_FALSE(chain.mark_response("B").has_value());
}

TEST(ToolChainTracker, AnsweredCallsOfTheOpenChainWaitForItsClose) {
  ToolChainTracker chain;
  chain.push_request(request("A"));
  chain.push_request(request("B"));
  EXPECT_FALSE(chain.mark_response("A").has_value());
  // Every call answered, but the open chain may still grow.
  EXPECT_FALSE(chain.mark_response("B").has_value());
  chain.push_request(request("C"));
  EXPECT_FALSE(chain.mark_response("C").has_value());
  EXPECT_EQ(ids(chain.close_chain()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(chain.has_open_chain());
  // The first close took the chain away, so a second one has nothing to return.
  EXPECT_FALSE(chain.close_chain().has_value());
}

TEST(ToolChainTracker, ASingleCallIsNoChain) {
  ToolChainTracker chain;
  chain.push_request(request("A"));
  EXPECT_FALSE(chain.mark_response("A").has_value());
  EXPECT_FALSE(chain.close_chain().has_value());
  chain.push_request(request("B"));
  EXPECT_FALSE(chain.close_chain().has_value());
  // Not kept waiting either: its answer completes nothing.
  EXPECT_EQ(chain.waiting_chains(), 0u);
  EXPECT_FALSE(chain.mark_response("B").has_value());
}

TEST(ToolChainTracker, AnswersFindTheirChainAmongSeveral) {
  ToolChainTracker chain;
  chain.push_request(request("A"));
  chain.push_request(request("B"));
  EXPECT_FALSE(chain.close_chain().has_value());
  chain.push_request(request("C"));
  chain.push_request(request("D"));
  EXPECT_FALSE(chain.close_chain().has_value());
  // E keeps a chain open, so the answers below must be looked up past it, among the waiting
  // chains.
  chain.push_request(request("E"));
  EXPECT_FALSE(chain.mark_response("unknown").has_value());
  EXPECT_FALSE(chain.mark_response("C").has_value());
  EXPECT_FALSE(chain.mark_response("A").has_value());
  // The later chain finishes first: C, A, D completes C and D while A and B still wait for B.
  EXPECT_EQ(ids(chain.mark_response("D")), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(ids(chain.mark_response("B")), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(chain.has_open_chain());
}

TEST(ToolChainTracker, TheOpenChainIsLookedAtBeforeTheWaitingOnes) {
  ToolChainTracker chain;
  chain.push_request(request("A"));
  chain.push_request(request("B"));
  EXPECT_FALSE(chain.close_chain().has_value());
  // A repeated id in the open chain takes the answer; the waiting chain stays incomplete.
  chain.push_request(request("B"));
  EXPECT_FALSE(chain.mark_response("A").has_value());
  EXPECT_FALSE(chain.mark_response("B").has_value());
  // The waiting chain has its answer for A but still lacks B, because the open chain took that
  // one.
  EXPECT_EQ(chain.waiting_chains(), 1u);
}

}  // namespace
}  // namespace zelvo::acp
