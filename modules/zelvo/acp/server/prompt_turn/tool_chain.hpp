#pragma once

// Groups a turn's consecutive tool calls into chains: the calls the model made between two
// pieces of text, image or thinking. A chain of two or more calls whose every call has been
// answered is handed on (for its summary); a single call is no chain.

#include <optional>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo::acp {

// The tool requests of a completed chain in the order the model made them; the first is the
// chain's anchor.
using ToolChain = std::vector<zelvo_provider_types::ToolRequest>;

class ToolChainTracker {
 public:
  // Adds the request to the open chain, opening one when none is open.
  void push_request(zelvo_provider_types::ToolRequest request);
  // Marks the call answered. A call of the open chain only marks it (the chain may still grow);
  // a call of a closed chain completes that chain when it was the last one unanswered.
  std::optional<ToolChain> mark_response(std::string_view tool_call_id);
  // Closes the open chain: handed on when it holds two or more calls that are all answered,
  // kept waiting for its answers when some are not, dropped when it holds a single call.
  std::optional<ToolChain> close_chain();

  bool has_open_chain() const { return current_.has_value(); }
  std::size_t waiting_chains() const { return pending_.size(); }

 private:
  struct Entry {
    zelvo_provider_types::ToolRequest request;
    bool done = false;
  };
  using Chain = std::vector<Entry>;

  static ToolChain requests_of(Chain chain);

  std::optional<Chain> current_;
  std::vector<Chain> pending_;
};

}  // namespace zelvo::acp
