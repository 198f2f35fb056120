#pragma once

// The typed records of a parsed command line: one record per command and per shared option
// group, filled from the parser's matches by the `extract_*` functions, so that command bodies
// never read the matches themselves. Every extraction moves each value it reads out of the
// matches, so an id is read once.
//
// A value read with another type than its argument declares is a defect of the program: the
// matches throw args::MatchTypeMismatch ("Mismatch between definition and access of `id`. ...").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvo-cli/args/parse.hpp"
#include "zelvo-cli/tree/value_parsers.hpp"

namespace zelvo_cli {

// A command-line error found while turning matches into records; reported like the parser's
// own errors (the message and the usage, exit status 2) before any command runs.
struct CommandLineError {
  args::OutcomeKind kind = args::OutcomeKind::MissingRequired;
  std::string message;

  bool operator==(const CommandLineError&) const = default;
};

CommandLineError command_line_error(args::OutcomeKind kind, std::string message);
// An error whose message was formatted by the caller; its kind is InvalidSubcommand.
CommandLineError command_line_error_from_string(std::string message);

template <class T>
using Extracted = std::expected<T, CommandLineError>;

// ---- Shared option groups -------------------------------------------------------------------

// Names the session a command works on; at most one member is given on a command line.
struct Identifier {
  std::optional<std::string> name;
  std::optional<std::string> session_id;
  std::optional<std::filesystem::path> path;  // a legacy session file; its stem is the id

  bool operator==(const Identifier&) const = default;
};

struct SessionOptions {
  bool debug = false;
  std::optional<std::uint32_t> max_tool_repetitions;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::string> container;

  bool operator==(const SessionOptions&) const = default;
};

struct ExtensionOptions {
  std::vector<std::string> extensions;  // one stdio specification per --with-extension
  std::vector<StreamableHttpExtension> streamable_http_extensions;
  std::vector<std::string> builtins;  // split at commas
  bool no_profile = false;

  bool operator==(const ExtensionOptions&) const = default;
};

struct InputOptions {
  std::optional<std::string> instructions;  // a file path; "-" is standard input
  std::optional<std::string> input_text;
  std::optional<std::string> recipe;
  std::optional<std::string> system;
  std::vector<KeyValue> params;
  std::vector<std::string> additional_sub_recipes;
  bool explain = false;
  bool render_recipe = false;

  bool operator==(const InputOptions&) const = default;
};

struct OutputOptions {
  bool quiet = false;
  std::string output_format = "text";  // "text", "json" or "stream-json"

  bool operator==(const OutputOptions&) const = default;
};

struct ModelOptions {
  std::optional<std::string> provider;
  std::optional<std::string> model;

  bool operator==(const ModelOptions&) const = default;
};

struct RunBehavior {
  bool interactive = false;
  bool no_session = false;
  bool resume = false;
  bool stats = false;
  std::optional<std::string> scheduled_job_id;

  bool operator==(const RunBehavior&) const = default;
};

// ---- Nested command sets --------------------------------------------------------------------

namespace session_commands {
struct List {
  std::string format = "text";
  bool ascending = false;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::uint64_t> limit;
  bool operator==(const List&) const = default;
};
struct Remove {
  std::optional<Identifier> identifier;
  std::optional<std::string> regex;
  bool operator==(const Remove&) const = default;
};
struct Export {
  std::optional<Identifier> identifier;
  std::optional<std::filesystem::path> output;
  std::string format = "markdown";
  bool operator==(const Export&) const = default;
};
struct Import {
  std::string input;
  bool operator==(const Import&) const = default;
};
struct Diagnostics {
  std::optional<Identifier> identifier;
  std::optional<std::filesystem::path> output;
  bool operator==(const Diagnostics&) const = default;
};
struct Rename {
  std::optional<std::string> session_id;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
}  // namespace session_commands

using SessionCommand = std::variant<session_commands::List, session_commands::Remove, session_commands::Export,
                                    session_commands::Import, session_commands::Diagnostics, session_commands::Rename>;

namespace recipe_commands {
struct Validate {
  std::string recipe_name;
  bool operator==(const Validate&) const = default;
};
struct Deeplink {
  std::string recipe_name;
  std::vector<std::string> params;  // raw key=value texts
  bool operator==(const Deeplink&) const = default;
};
struct Open {
  std::string recipe_name;
  std::vector<std::string> params;
  bool operator==(const Open&) const = default;
};
struct List {
  std::string format = "text";
  bool verbose = false;
  bool operator==(const List&) const = default;
};
}  // namespace recipe_commands

using RecipeCommand = std::variant<recipe_commands::Validate, recipe_commands::Deeplink, recipe_commands::Open,
                                   recipe_commands::List>;

namespace skills_commands {
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace skills_commands

using SkillsCommand = std::variant<skills_commands::List>;

namespace plugin_commands {
struct Install {
  bool auto_update = false;
  std::string url;
  bool operator==(const Install&) const = default;
};
struct Update {
  std::string name;
  bool operator==(const Update&) const = default;
};
}  // namespace plugin_commands

using PluginCommand = std::variant<plugin_commands::Install, plugin_commands::Update>;

namespace schedule_commands {
struct Add {
  std::string schedule_id;
  std::string cron;
  std::string recipe_source;
  std::vector<KeyValue> params;
  bool operator==(const Add&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Remove {
  std::string schedule_id;
  bool operator==(const Remove&) const = default;
};
struct Sessions {
  std::string schedule_id;
  std::optional<std::uint64_t> limit;
  bool operator==(const Sessions&) const = default;
};
struct RunNow {
  std::string schedule_id;
  bool operator==(const RunNow&) const = default;
};
struct ServicesStatus {
  bool operator==(const ServicesStatus&) const = default;
};
struct ServicesStop {
  bool operator==(const ServicesStop&) const = default;
};
struct CronHelp {
  bool operator==(const CronHelp&) const = default;
};
}  // namespace schedule_commands

using ScheduleCommand =
    std::variant<schedule_commands::Add, schedule_commands::List, schedule_commands::Remove,
                 schedule_commands::Sessions, schedule_commands::RunNow, schedule_commands::ServicesStatus,
                 schedule_commands::ServicesStop, schedule_commands::CronHelp>;

namespace gateway_commands {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Start {
  std::string gateway_type;
  std::string bot_token;
  bool operator==(const Start&) const = default;
};
struct Stop {
  std::string gateway_type;
  bool operator==(const Stop&) const = default;
};
struct Pair {
  std::string gateway_type;
  bool operator==(const Pair&) const = default;
};
}  // namespace gateway_commands

using GatewayCommand =
    std::variant<gateway_commands::Status, gateway_commands::Start, gateway_commands::Stop, gateway_commands::Pair>;

namespace term_commands {
struct Init {
  TermShell shell = TermShell::Bash;
  std::optional<std::string> name;
  bool default_handler = false;  // --default
  bool include_history = false;  // --dangerous-include-history
  bool operator==(const Init&) const = default;
};
struct Log {
  std::string command;
  bool operator==(const Log&) const = default;
};
struct Run {
  std::vector<std::string> prompt;  // one or more words
  bool operator==(const Run&) const = default;
};
struct Info {
  bool operator==(const Info&) const = default;
};
}  // namespace term_commands

using TermCommand = std::variant<term_commands::Init, term_commands::Log, term_commands::Run, term_commands::Info>;

namespace local_models_commands {
struct Search {
  std::optional<std::string> query;
  std::uint64_t limit = 10;
  std::optional<std::string> repo_prefix;
  std::optional<std::string> repo_suffix;
  std::optional<std::string> quant;
  std::optional<double> ram_gb;
  bool json = false;
  bool operator==(const Search&) const = default;
};
struct Download {
  std::string spec;
  bool operator==(const Download&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Delete {
  std::string id;
  bool operator==(const Delete&) const = default;
};
}  // namespace local_models_commands

using LocalModelsCommand = std::variant<local_models_commands::Search, local_models_commands::Download,
                                        local_models_commands::List, local_models_commands::Delete>;

// ---- Top-level commands, in the order of the command tree -----------------------------------

namespace commands {
struct Configure {
  bool operator==(const Configure&) const = default;
};
struct Info {
  bool verbose = false;
  bool check = false;
  bool operator==(const Info&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Mcp {
  BuiltinServer server = BuiltinServer::Autovisualiser;
  bool operator==(const Mcp&) const = default;
};
struct Acp {
  std::vector<std::string> builtins;
  bool enable_scheduler = false;
  bool operator==(const Acp&) const = default;
};
struct Serve {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  ServePlatform platform = ServePlatform::Cli;
  std::vector<std::string> builtins;
  bool dangerously_unauthenticated = false;
  std::vector<std::string> allowed_origins;
  bool enable_scheduler = false;
  bool operator==(const Serve&) const = default;
};
struct Session {
  std::optional<SessionCommand> subcommand;
  std::optional<Identifier> identifier;
  bool resume = false;
  bool fork = false;
  bool edit = false;
  bool history = false;
  std::optional<std::string> system;
  SessionOptions session_options;
  ExtensionOptions extension_options;
  ModelOptions model_options;
  bool operator==(const Session&) const = default;
};
struct Run {
  InputOptions input_options;
  std::optional<Identifier> identifier;
  RunBehavior run_behavior;
  SessionOptions session_options;
  ExtensionOptions extension_options;
  OutputOptions output_options;
  ModelOptions model_options;
  bool operator==(const Run&) const = default;
};
struct Recipe {
  RecipeCommand subcommand;
  bool operator==(const Recipe&) const = default;
};
struct Skills {
  SkillsCommand subcommand;
  bool operator==(const Skills&) const = default;
};
struct Plugin {
  PluginCommand subcommand;
  bool operator==(const Plugin&) const = default;
};
struct Schedule {
  ScheduleCommand subcommand;
  bool operator==(const Schedule&) const = default;
};
struct Gateway {
  GatewayCommand subcommand;
  bool operator==(const Gateway&) const = default;
};
struct Update {
  bool canary = false;
  bool reconfigure = false;
  bool operator==(const Update&) const = default;
};
struct Term {
  TermCommand subcommand;
  bool operator==(const Term&) const = default;
};
struct LocalModels {
  LocalModelsCommand subcommand;
  bool operator==(const LocalModels&) const = default;
};
struct Completion {
  CompletionShell shell = CompletionShell::Bash;
  std::string bin_name;
  bool operator==(const Completion&) const = default;
};
struct Review {
  std::optional<std::string> range;
  std::optional<std::filesystem::path> prompt;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> override_model;
  std::optional<std::uint64_t> turn_limit;
  bool dry_run = false;
  bool quiet = false;
  bool no_orchestrate = false;
  std::optional<std::string> instructions;
  std::vector<std::string> files;
  std::vector<std::string> check_filter;
  std::optional<std::filesystem::path> check_scope;
  bool checks_only = false;
  bool summary_only = false;
  std::string severity;
  bool operator==(const Review&) const = default;
};
struct ValidateExtensions {
  std::filesystem::path file;
  bool operator==(const ValidateExtensions&) const = default;
};
struct McpProbe {
  std::string extension;
  std::optional<std::string> script;
  bool operator==(const McpProbe&) const = default;
};
}  // namespace commands

// The index of each variant is the command's position in the command tree.
using CliCommand =
    std::variant<commands::Configure, commands::Info, commands::Doctor, commands::Mcp, commands::Acp, commands::Serve,
                 commands::Session, commands::Run, commands::Recipe, commands::Skills, commands::Plugin,
                 commands::Schedule, commands::Gateway, commands::Update, commands::Term, commands::LocalModels,
                 commands::Completion, commands::Review, commands::ValidateExtensions, commands::McpProbe>;

// The whole command line: no command when the arguments name none.
struct Cli {
  std::optional<CliCommand> command;
};

// The primary word of each command ("session" for `s`), by variant index.
std::string_view cli_command_name(const CliCommand& command);
// True for the 20 top-level command names.
bool is_known_command(std::string_view name);
// True for list, remove, export, import, diagnostics and rename.
bool is_session_subcommand(std::string_view name);

// ---- Extraction -----------------------------------------------------------------------------

// The root's matches: a command when the matches choose one of the 20 commands, else none.
Extracted<Cli> extract_cli(args::Matches& matches);
Extracted<CliCommand> extract_cli_command(args::Matches& matches);

Extracted<SessionCommand> extract_session_command(args::Matches& matches);
Extracted<RecipeCommand> extract_recipe_command(args::Matches& matches);
Extracted<SkillsCommand> extract_skills_command(args::Matches& matches);
Extracted<PluginCommand> extract_plugin_command(args::Matches& matches);
Extracted<ScheduleCommand> extract_schedule_command(args::Matches& matches);
Extracted<GatewayCommand> extract_gateway_command(args::Matches& matches);
Extracted<TermCommand> extract_term_command(args::Matches& matches);
Extracted<LocalModelsCommand> extract_local_models_command(args::Matches& matches);

Identifier extract_identifier(args::Matches& matches);
Extracted<SessionOptions> extract_session_options(args::Matches& matches);
Extracted<ExtensionOptions> extract_extension_options(args::Matches& matches);
Extracted<InputOptions> extract_input_options(args::Matches& matches);
Extracted<OutputOptions> extract_output_options(args::Matches& matches);
Extracted<RunBehavior> extract_run_behavior(args::Matches& matches);
ModelOptions extract_model_options(args::Matches& matches);

}  // namespace zelvo_cli
