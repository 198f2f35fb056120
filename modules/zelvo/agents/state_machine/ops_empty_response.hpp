#pragma once

// "empty_response": when the model kept answering with nothing, the inference step stored a
// hidden fallback message carrying the empty-response marker. Unless the session's recipe
// retries (its retry step comes first), this shows that message to the user and to the model.

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// Whether `message` carries the marker the inference step puts on its empty-response fallback.
bool has_empty_response_marker(const Message& message);

class EmptyResponseOperation final : public Operation {
 public:
  std::string_view name() const override { return "empty_response"; }

  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                               const Conversation& conversation,
                                                               const StepContext& ctx) override;
};

}  // namespace zelvo::agents
