#pragma once

// The shell snippet that `zelvo term init <shell>` prints: it exports the terminal's session id
// as AGENT_SESSION_ID, defines `@zelvo` and `@z` as short forms of `<program> term run`, and, on
// request, a hook that records every command line through `<program> term log` and a handler that
// hands commands the shell cannot find to the agent (bash, zsh and nu only). Every hook skips
// lines that begin with "zelvo term", "@zelvo" or "@z".

#include <string>
#include <string_view>

#include "zelvo-cli/tree/value_parsers.hpp"

namespace zelvo_cli {

// The script text, without the line break the caller prints after it. Each shell's pieces are
// fixed texts with the placeholders {session_id} and {zelvo_bin}. The values go in as they are
// whenever that is safe; a value the shell would otherwise read differently (blanks, quotes,
// `$` and the like) is quoted for the place it goes to, so that any program path or session id
// gives a script that runs that program with that id. Values are inserted once: placeholder-like
// text inside a value stays as it is. Never fails.
std::string render_term_init_script(TermShell shell, std::string_view session_id, std::string_view program_path,
                                    bool with_command_not_found, bool with_history);

}  // namespace zelvo_cli
