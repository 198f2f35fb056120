#pragma once

// The zelvo command tree: the root command, its 20 top-level commands with their nested
// subcommands, and the option groups several commands share. Every builder takes the command
// under construction by value and returns it extended; none of them can fail.
//
// Values are read from the matches under the argument ids with these types: flags bool, text
// std::string, paths std::filesystem::path, `--max-turns` / `--max-tool-repetitions`
// std::uint32_t, `--port` std::uint16_t, limits and `--turn-limit` std::uint64_t, `--ram-gb`
// double, `--output-format` std::string, and the types of value_parsers.hpp for the shells,
// the platform, the `mcp` server, `--params` of `run` and `schedule add` and
// `--with-streamable-http-extension`.

#include "zelvo-cli/args/command.hpp"

namespace zelvo_cli {

inline constexpr const char* kCliVersion = "1.34.0";

// The finished root: a command named "zelvo" passed through configure_root_command. Built anew
// on every call.
args::Command cli_command();

// The record group `Cli`, the top-level commands, the empty display name, the version and the
// about.
args::Command configure_root_command(args::Command root);

// The 20 top-level commands, in listing order.
args::Command add_top_level_commands(args::Command root);

// The nested subcommand sets.
args::Command add_session_subcommands(args::Command session);
args::Command add_recipe_subcommands(args::Command recipe);
args::Command add_skills_subcommands(args::Command skills);
args::Command add_plugin_subcommands(args::Command plugin);
args::Command add_schedule_subcommands(args::Command schedule);
args::Command add_gateway_subcommands(args::Command gateway);
args::Command add_term_subcommands(args::Command term);
args::Command add_local_models_subcommands(args::Command local_models);

// The shared option groups: each adds its group and appends its arguments.
args::Command add_identifier_args(args::Command command);     // Identifier: at most one member
args::Command add_session_options(args::Command command);     // SessionOptions
args::Command add_extension_options(args::Command command);   // ExtensionOptions
args::Command add_input_options(args::Command command);       // InputOptions
args::Command add_run_behavior(args::Command command);        // RunBehavior
args::Command add_model_options(args::Command command);       // ModelOptions
args::Command add_output_options(args::Command command);      // OutputOptions

}  // namespace zelvo_cli
