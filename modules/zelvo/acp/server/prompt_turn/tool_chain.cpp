/*
 * Keeps one open chain that new requests join and a list of closed chains still waiting for
 * answers. A chain leaves the tracker at the moment it is both closed and fully answered,
 * whichever happens last, so it is handed out at most once.
 */
#include "zelvo/acp/server/prompt_turn/tool_chain.hpp"

#include <algorithm>
#include <utility>

namespace zelvo::acp {

namespace {

template <class Chain>
auto find_entry(Chain& chain, std::string_view id) {
  return std::find_if(chain.begin(), chain.end(), [&](const auto& entry) { return entry.request.id == id; });
}

}  // namespace

ToolChain ToolChainTracker::requests_of(Chain chain) {
  ToolChain out;
  out.reserve(chain.size());
  for (auto& entry : chain) out.push_back(std::move(entry.request));
  return out;
}

void ToolChainTracker::push_request(zelvo_provider_types::ToolRequest request) {
  if (!current_) current_.emplace();
  current_->push_back(Entry{std::move(request), false});
}

std::optional<ToolChain> ToolChainTracker::mark_response(std::string_view tool_call_id) {
  if (current_) {
    // The open chain is searched first, so if an id occurs in both places the open chain's entry
    // is the one marked.
    if (auto found = find_entry(*current_, tool_call_id); found != current_->end()) {
      found->done = true;
      return std::nullopt;
    }
  }
  for (auto chain = pending_.begin(); chain != pending_.end(); ++chain) {
    auto found = find_entry(*chain, tool_call_id);
    if (found == chain->end()) continue;
    found->done = true;
    if (!std::all_of(chain->begin(), chain->end(), [](const Entry& entry) { return entry.done; })) {
      return std::nullopt;
    }
    // The chain is moved out before its slot is erased; erasing invalidates the loop's iterator,
    // which is harmless because the function returns right after.
    Chain completed = std::move(*chain);
    pending_.erase(chain);
    return requests_of(std::move(completed));
  }
  return std::nullopt;
}

std::optional<ToolChain> ToolChainTracker::close_chain() {
  if (!current_) return std::nullopt;
  Chain chain = std::move(*current_);
  // A moved-from optional still holds a value, so the reset is what really closes the chain.
  current_.reset();
  if (chain.size() < 2) return std::nullopt;
  if (std::all_of(chain.begin(), chain.end(), [](const Entry& entry) { return entry.done; })) {
    return requests_of(std::move(chain));
  }
  pending_.push_back(std::move(chain));
  return std::nullopt;
}

}  // namespace zelvo::acp
