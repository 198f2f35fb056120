#pragma once

// The three lines that open a terminal session: the provider and model, the session id and the
// directory, and the ready line; on a terminal the window title becomes the directory's name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-provider-types/message_metadata.hpp"

namespace zelvo_cli::output {

// `window_title`: write the title sequence (standard output is a terminal).
void print_session_banner(const Console& console, bool resumed, std::string_view provider, std::string_view model,
                          std::optional<std::string_view> session_id, bool window_title);

// A line break, "mode:" in cyan, a space, the text and a line break.
void print_mode_line(const Console& console, std::string_view text);

// The context bar before a prompt: 20 cells filled by the share of the limit in use, the percent
// and the two counts; a limit of 0 says the usage is unavailable.
void print_context_usage(const Console& console, std::uint64_t used, std::uint64_t limit);

// 999 → "999", 12345 → "12k", 1250000 → "1.2M".
std::string format_token_count(std::uint64_t count);

// "Cost: $0.0123 USD (...)" on standard error; nothing when the model has no known price.
void print_session_cost(const Console& console, std::string_view provider, std::string_view model,
                        const zelvo_provider_types::Usage& usage);

}  // namespace zelvo_cli::output
