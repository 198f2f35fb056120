#pragma once

// The `_meta` of a new or loaded session's answer: what the client shows beside the conversation.

#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo/agents/tool_result_meta.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::acp {

// {"recipe"?, "userRecipeValues"?, "extensionResults", "workingDir"}, in that order; the recipe
// and its values only when the session has them. A part that cannot be written is left out.
nlohmann::ordered_json build_load_session_meta(const session::Session& session,
                                               const std::vector<agents::ExtensionLoadResult>& results);

}  // namespace zelvo::acp
