#pragma once

// The three lines that open a terminal session: the provider and model, the session id and the
// directory, and the ready line; on a terminal the window title becomes the directory's name.

#include <optional>
#include <string_view>

#include "zelvo-cli/session/output/console.hpp"

namespace zelvo_cli::output {

// `window_title`: write the title sequence (standard output is a terminal).
void print_session_banner(const Console& console, bool resumed, std::string_view provider, std::string_view model,
                          std::optional<std::string_view> session_id, bool window_title);

}  // namespace zelvo_cli::output
