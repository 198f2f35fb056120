#pragma once

// The slash commands that reach the prompts of a session's extensions: "/prompts [extension]"
// lists them, "/prompt <name> --info" describes one, and "/prompt <name> key=value ..." has its
// extension render it into messages that the model answers next.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "zelvo-mcp/protocol_records.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// A text answer for the user: the stored command message leaves the model's view, the reply is
// shown and stored for the user only, and the turn ends.
AgentResult<Step> reply_to_slash_command(std::span<const Message> conversation, std::string_view text,
                                         const StepContext& ctx);

// A conversation message (created now, no id) with the prompt message's role and content.
Message message_now_from_content(const zelvo_mcp::PromptMessage& prompt_message);

// The key=value words after the prompt name: the first "=" splits, double quotes are trimmed from
// both ends of a value, later keys win; words without "=" are skipped.
std::map<std::string, std::string> prompt_arguments(std::span<const std::string_view> words);

// The "--info" description of one prompt.
std::string prompt_info_text(const zelvo_mcp::Prompt& prompt, std::string_view extension);

}  // namespace zelvo::agents
