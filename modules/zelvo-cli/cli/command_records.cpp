/*
 * Turns the parser's matches into typed command records. extract_cli looks at the chosen
 * subcommand's name, extract_cli_command takes that subcommand out of the matches, and a chain of
 * name comparisons picks the record to fill. The fields are read through a Reader, which remembers
 * the first failure until done turns the record into a result or an error. Commands with their own
 * subcommands repeat the same steps one level down, and option groups shared by `session` and
 * `run` are read by separate functions over the same matches. The ids used here have to agree with
 * those declared in the command tree.
 */
#include "zelvo-cli/cli/command_records.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace zelvo_cli {

namespace {

// By variant index of CliCommand.
constexpr std::array<std::string_view, 20> kCommandNames = {
    "configure", "info", "doctor", "mcp", "acp",                                 // 0-4
    "serve", "session", "run", "recipe", "skills",                               // 5-9
    "plugin", "schedule", "gateway", "update", "term",                           // 10-14
    "local-models", "completion", "review", "validate-extensions", "mcp-probe",  // 15-19
};
// Catches a variant that gains or loses an alternative without a change to the names. It compares
// counts only, so a change of order still compiles and would make cli_command_name return the
// wrong name.
static_assert(std::variant_size_v<CliCommand> == kCommandNames.size());

// These names decide whether `session` carries a subcommand. Each one has a branch in
// extract_session_command; a name added there but not here would be ignored, and `session` would
// be read as if no subcommand had been given.
constexpr std::array<std::string_view, 6> kSessionSubcommands = {
    "list", "remove", "export", "import", "diagnostics", "rename",
};

// Returns the bare std::unexpected instead of a finished Extracted, so one helper serves
// extraction functions with different record types.
std::unexpected<CommandLineError> missing_subcommand() {
  return std::unexpected(command_line_error(args::OutcomeKind::MissingSubcommand,
                                            "a subcommand is required but one was not provided"));
}

// The name is copied into the message, so the error stays valid after the caller's `chosen` pair
// is destroyed. For "foo" the text reads: the subcommand 'foo' wasn't recognized.
std::unexpected<CommandLineError> unrecognized(std::string_view name) {
  return std::unexpected(command_line_error_from_string("the subcommand '" + std::string(name) +
                                                        "' wasn't recognized"));
}

// Gives the plain error, not a std::unexpected, because Reader keeps it in error_ and wraps it
// only in done. The id in the message is the argument's id, such as session_id, not its option
// spelling.
CommandLineError missing_required(std::string_view id) {
  return command_line_error(args::OutcomeKind::MissingRequired,
                            "the following required argument was not provided: " +
                                std::string(id));
}

// Lets Reader::group tell at compile time whether an extraction can fail.
template <class T> struct is_extracted : std::false_type {};
template <class T> struct is_extracted<Extracted<T>> : std::true_type {};

// Reads the fields of one record from one command's matches, in the order the record's
// initializer asks for them (a braced initializer evaluates left to right). The first failure
// is kept and every later read returns an empty value without touching the matches, so the
// extraction ends there; `done` then yields the error instead of the half-built record.
class Reader {
public:
  // Keeps a reference, so the matches must outlive the Reader. In the extraction functions they
  // live in the local `chosen` pair or belong to the caller.
  explicit Reader(args::Matches& matches) : matches_(matches) {}

  // A single value the record cannot do without (flags included: the tree always gives them
  // one).
  template <class T> T required(std::string_view id) {
    // T needs a default constructor: after a failure an empty T fills the field so that the
    // initializer can run to its end. done discards that record.
    if (error_) return T{};
    if (auto value = matches_.remove_one<T>(id)) return std::move(*value);
    error_ = missing_required(id);
    return T{};
  }

  // A flag with no entry in the matches is a MissingRequired error, not false. An id misspelled
  // here or absent from the tree therefore fails the whole command.
  bool flag(std::string_view id) { return required<bool>(id); }

  // An empty result can mean that the argument was absent or that an earlier read failed. Only
  // done tells the two apart, so the value should not be acted on before that.
  template <class T> std::optional<T> optional(std::string_view id) {
    if (error_) return std::nullopt;
    return matches_.remove_one<T>(id);
  }

  template <class T> std::vector<T> list(std::string_view id) {
    if (error_) return {};
    return matches_.remove_many<T>(id);
  }

  // An embedded record, built by its own extraction over the same matches; that extraction may
  // return the record itself or an Extracted of it.
  template <class Extract> auto group(Extract&& extract) {
    using Result = std::invoke_result_t<Extract&, args::Matches&>;
    // extract_session_options returns an Extracted and takes this branch; extract_model_options
    // returns the record itself and takes the other. if constexpr is needed because the unused
    // branch would not compile for the given result type.
    if constexpr (is_extracted<Result>::value) {
      using Record = typename Result::value_type;
      if (error_) return Record{};
      Result got = std::invoke(extract, matches_);
      if (!got) {
        // The inner error moves out with its kind and message unchanged, so a missing subcommand
        // two levels down is reported just as it was raised.
        error_ = std::move(got.error());
        return Record{};
      }
      return std::move(*got);
    } else {
      if (error_) return Result{};
      return std::invoke(extract, matches_);
    }
  }

  // The Identifier group only when one of its members was given on the command line.
  std::optional<Identifier> identifier() {
    // Without this test an absent group would give an Identifier with three empty fields, and
    // callers could not tell it from one that was given. The string has to match the group's name
    // in the tree.
    if (error_ || !matches_.group_present("Identifier")) return std::nullopt;
    return extract_identifier(matches_);
  }

  // `session` runs the interactive session unless one of its subcommands was named.
  std::optional<SessionCommand> session_subcommand() {
    if (error_) return std::nullopt;
    const auto& name = matches_.subcommand_name();
    // An unknown name is not an error here: the field stays empty and the other `session` options
    // are still read. The name is last used on this line, before extract_session_command takes the
    // subcommand out of the matches.
    if (!name || !is_session_subcommand(*name)) return std::nullopt;
    Extracted<SessionCommand> got = extract_session_command(matches_);
    if (!got) {
      error_ = std::move(got.error());
      return std::nullopt;
    }
    return std::move(*got);
  }

  // The record is a function argument, so its fields have been read before this body runs and
  // error_ is final by then. Out is named by the caller and Record is deduced, as in
  // done<CliCommand>(Info{...}), which converts the record to the wider type. The error is moved
  // out, so call this once, last.
  template <class Out, class Record> Extracted<Out> done(Record&& record) {
    if (error_) return std::unexpected(std::move(*error_));
    return Out(std::forward<Record>(record));
  }

private:
  args::Matches& matches_;
  // Empty until the first failed read. It is never cleared, and the guards at the top of the read
  // methods keep a later failure from replacing it.
  std::optional<CommandLineError> error_;
};

}  // namespace

CommandLineError command_line_error(args::OutcomeKind kind, std::string message) {
  return CommandLineError{kind, std::move(message)};
}

// Fixes the kind to InvalidSubcommand, whatever the message says. Use command_line_error when
// another kind is needed.
CommandLineError command_line_error_from_string(std::string message) {
  return CommandLineError{args::OutcomeKind::InvalidSubcommand, std::move(message)};
}

// The view points at string literals, so it stays valid after the command is gone. Index 6 gives
// "session". A valueless variant reports variant_npos, the largest size_t, which the bounds check
// turns into an empty view.
std::string_view cli_command_name(const CliCommand& command) {
  if (command.index() >= kCommandNames.size()) return {};  // valueless after a failed assignment
  return kCommandNames[command.index()];
}

// Compares whole names exactly, so "Run" and a short form such as "lm" are not known.
bool is_known_command(std::string_view name) {
  return std::ranges::find(kCommandNames, name) != kCommandNames.end();
}

bool is_session_subcommand(std::string_view name) {
  return std::ranges::find(kSessionSubcommands, name) != kSessionSubcommands.end();
}

// ---- Command sets ---------------------------------------------------------------------------

Extracted<Cli> extract_cli(args::Matches& matches) {
  const auto& name = matches.subcommand_name();
  // No subcommand, or one outside the table, gives a default Cli and counts as success.
  // extract_cli_command reports an error in both cases, so this test must come before the call.
  if (!name || !is_known_command(*name)) return Cli{};
  Extracted<CliCommand> command = extract_cli_command(matches);
  if (!command) return std::unexpected(std::move(command.error()));
  return Cli{std::move(*command)};
}

// `chosen` owns both the name and the nested matches; `name`, `m` and the Reader only refer into
// it. Each branch returns a finished value, so nothing points into `chosen` once the function
// ends. To add a command, extend the variant, the name table at the same index, and this chain.
Extracted<CliCommand> extract_cli_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  args::Matches& m = chosen->second;
  Reader r(m);
  using namespace commands;

  if (name == "configure") return r.done<CliCommand>(Configure{});
  if (name == "info") {
    return r.done<CliCommand>(Info{.verbose = r.flag("verbose"), .check = r.flag("check")});
  }
  if (name == "doctor") return r.done<CliCommand>(Doctor{});
  if (name == "mcp") return r.done<CliCommand>(Mcp{.server = r.required<BuiltinServer>("server")});
  if (name == "acp") {
    return r.done<CliCommand>(Acp{.builtins = r.list<std::string>("builtins"),
                                  .enable_scheduler = r.flag("enable_scheduler")});
  }
  if (name == "serve") {
    // The certificate and key paths are optional even with `tls` set, so the record can hold tls =
    // true and no paths. Whoever uses the record has to handle that combination.
    return r.done<CliCommand>(Serve{
        .host = r.required<std::string>("host"),
        .port = r.required<std::uint16_t>("port"),
        .tls = r.flag("tls"),
        .tls_cert_path = r.optional<std::string>("tls_cert_path"),
        .tls_key_path = r.optional<std::string>("tls_key_path"),
        .platform = r.required<ServePlatform>("platform"),
        .builtins = r.list<std::string>("builtins"),
        .dangerously_unauthenticated = r.flag("dangerously_unauthenticated"),
        .allowed_origins = r.list<std::string>("allowed_origins"),
        .enable_scheduler = r.flag("enable_scheduler"),
    });
  }
  if (name == "session") {
    // These reads use the matches of `session` itself, while session_subcommand passes on to the
    // nested ones. An identifier given to `session` lands in this field; one given to `session
    // remove` lands in the Remove record.
    return r.done<CliCommand>(Session{
        .subcommand = r.session_subcommand(),
        .identifier = r.identifier(),
        .resume = r.flag("resume"),
        .fork = r.flag("fork"),
        .edit = r.flag("edit"),
        .history = r.flag("history"),
        .system = r.optional<std::string>("system"),
        .session_options = r.group(extract_session_options),
        .extension_options = r.group(extract_extension_options),
        .model_options = r.group(extract_model_options),
    });
  }
  if (name == "run") {
    // The groups read from the same matches one after another, removing values as they go, so no
    // two of them may use the same id. A failure in an early group keeps the later ones from being
    // called at all.
    return r.done<CliCommand>(Run{
        .input_options = r.group(extract_input_options),
        .identifier = r.identifier(),
        .run_behavior = r.group(extract_run_behavior),
        .session_options = r.group(extract_session_options),
        .extension_options = r.group(extract_extension_options),
        .output_options = r.group(extract_output_options),
        .model_options = r.group(extract_model_options),
    });
  }
  if (name == "recipe") {
    // The nested function takes the next subcommand out of `m`. Plain `recipe` therefore ends in a
    // MissingSubcommand error, unlike plain `session`, whose subcommand may be empty.
    return r.done<CliCommand>(Recipe{.subcommand = r.group(extract_recipe_command)});
  }
  if (name == "skills") {
    return r.done<CliCommand>(Skills{.subcommand = r.group(extract_skills_command)});
  }
  if (name == "plugin") {
    return r.done<CliCommand>(Plugin{.subcommand = r.group(extract_plugin_command)});
  }
  if (name == "schedule") {
    return r.done<CliCommand>(Schedule{.subcommand = r.group(extract_schedule_command)});
  }
  if (name == "gateway") {
    return r.done<CliCommand>(Gateway{.subcommand = r.group(extract_gateway_command)});
  }
  if (name == "update") {
    return r.done<CliCommand>(
        Update{.canary = r.flag("canary"), .reconfigure = r.flag("reconfigure")});
  }
  if (name == "term") return r.done<CliCommand>(Term{.subcommand = r.group(extract_term_command)});
  if (name == "local-models") {
    return r.done<CliCommand>(LocalModels{.subcommand = r.group(extract_local_models_command)});
  }
  if (name == "completion") {
    return r.done<CliCommand>(Completion{.shell = r.required<CompletionShell>("shell"),
                                         .bin_name = r.required<std::string>("bin_name")});
  }
  if (name == "review") {
    // Apart from the flags, `severity` is the one value that must be present. It is kept as text
    // and not compared with a list of levels here. `model` and `provider` are read directly, since
    // this record has no embedded ModelOptions.
    return r.done<CliCommand>(Review{
        .range = r.optional<std::string>("range"),
        .prompt = r.optional<std::filesystem::path>("prompt"),
        .model = r.optional<std::string>("model"),
        .provider = r.optional<std::string>("provider"),
        .override_model = r.optional<std::string>("override_model"),
        .turn_limit = r.optional<std::uint64_t>("turn_limit"),
        .dry_run = r.flag("dry_run"),
        .quiet = r.flag("quiet"),
        .no_orchestrate = r.flag("no_orchestrate"),
        .instructions = r.optional<std::string>("instructions"),
        .files = r.list<std::string>("files"),
        .check_filter = r.list<std::string>("check_filter"),
        .check_scope = r.optional<std::filesystem::path>("check_scope"),
        .checks_only = r.flag("checks_only"),
        .summary_only = r.flag("summary_only"),
        .severity = r.required<std::string>("severity"),
    });
  }
  if (name == "validate-extensions") {
    return r.done<CliCommand>(
        ValidateExtensions{.file = r.required<std::filesystem::path>("file")});
  }
  if (name == "mcp-probe") {
    return r.done<CliCommand>(McpProbe{.extension = r.required<std::string>("extension"),
                                       .script = r.optional<std::string>("script")});
  }
  // Each name in kCommandNames has a branch above, so this answers callers that skip the check in
  // extract_cli. It also reports a name that was added to the table without a branch.
  return unrecognized(name);
}

// Fails on a missing or unknown name. Reader::session_subcommand checks the name first, so a plain
// `session` does not reach this function.
Extracted<SessionCommand> extract_session_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace session_commands;

  if (name == "list") {
    return r.done<SessionCommand>(List{
        .format = r.required<std::string>("format"),
        .ascending = r.flag("ascending"),
        .working_dir = r.optional<std::filesystem::path>("working_dir"),
        .limit = r.optional<std::uint64_t>("limit"),
    });
  }
  if (name == "remove") {
    // Both fields may be empty at once: `session remove` with no arguments still gives a valid
    // record.
    return r.done<SessionCommand>(
        Remove{.identifier = r.identifier(), .regex = r.optional<std::string>("regex")});
  }
  if (name == "export") {
    return r.done<SessionCommand>(Export{
        .identifier = r.identifier(),
        .output = r.optional<std::filesystem::path>("output"),
        .format = r.required<std::string>("format"),
    });
  }
  if (name == "import") {
    return r.done<SessionCommand>(Import{.input = r.required<std::string>("input")});
  }
  if (name == "diagnostics") {
    return r.done<SessionCommand>(Diagnostics{
        .identifier = r.identifier(),
        .output = r.optional<std::filesystem::path>("output"),
    });
  }
  if (name == "rename") {
    // Reads just the session_id, without the Identifier group, so a name or path given in its
    // place is not picked up.
    return r.done<SessionCommand>(Rename{.session_id = r.optional<std::string>("session_id"),
                                         .new_name = r.required<std::string>("new_name")});
  }
  return unrecognized(name);
}

Extracted<RecipeCommand> extract_recipe_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace recipe_commands;

  if (name == "validate") {
    return r.done<RecipeCommand>(Validate{.recipe_name = r.required<std::string>("recipe_name")});
  }
  if (name == "deeplink") {
    // `params` stays a list of raw strings here, whereas `run` and `schedule add` read an id of
    // the same name as KeyValue items.
    return r.done<RecipeCommand>(Deeplink{.recipe_name = r.required<std::string>("recipe_name"),
                                          .params = r.list<std::string>("params")});
  }
  if (name == "open") {
    return r.done<RecipeCommand>(Open{.recipe_name = r.required<std::string>("recipe_name"),
                                      .params = r.list<std::string>("params")});
  }
  if (name == "list") {
    return r.done<RecipeCommand>(
        List{.format = r.required<std::string>("format"), .verbose = r.flag("verbose")});
  }
  return unrecognized(name);
}

// Needs no Reader, because its single subcommand has no arguments to read and so nothing can fail
// after the name is matched.
Extracted<SkillsCommand> extract_skills_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  if (chosen->first == "list") return skills_commands::List{};
  return unrecognized(chosen->first);
}

Extracted<PluginCommand> extract_plugin_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace plugin_commands;

  if (name == "install") {
    return r.done<PluginCommand>(
        Install{.auto_update = r.flag("auto_update"), .url = r.required<std::string>("url")});
  }
  if (name == "update") {
    return r.done<PluginCommand>(Update{.name = r.required<std::string>("name")});
  }
  return unrecognized(name);
}

// Branches without arguments still pass through done. With no reads made, error_ is empty and the
// record always comes back as a success.
Extracted<ScheduleCommand> extract_schedule_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace schedule_commands;

  if (name == "add") {
    return r.done<ScheduleCommand>(Add{
        .schedule_id = r.required<std::string>("schedule_id"),
        .cron = r.required<std::string>("cron"),
        .recipe_source = r.required<std::string>("recipe_source"),
        .params = r.list<KeyValue>("params"),
    });
  }
  if (name == "list") return r.done<ScheduleCommand>(List{});
  if (name == "remove") {
    return r.done<ScheduleCommand>(Remove{.schedule_id = r.required<std::string>("schedule_id")});
  }
  if (name == "sessions") {
    return r.done<ScheduleCommand>(Sessions{.schedule_id = r.required<std::string>("schedule_id"),
                                            .limit = r.optional<std::uint64_t>("limit")});
  }
  if (name == "run-now") {
    return r.done<ScheduleCommand>(RunNow{.schedule_id = r.required<std::string>("schedule_id")});
  }
  if (name == "services-status") return r.done<ScheduleCommand>(ServicesStatus{});
  if (name == "services-stop") return r.done<ScheduleCommand>(ServicesStop{});
  if (name == "cron-help") return r.done<ScheduleCommand>(CronHelp{});
  return unrecognized(name);
}

Extracted<GatewayCommand> extract_gateway_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace gateway_commands;

  if (name == "status") return r.done<GatewayCommand>(Status{});
  if (name == "start") {
    // The gateway type is not compared with a list of kinds in this function, so `start`, `stop`
    // and `pair` pass on whatever text the matches hold.
    return r.done<GatewayCommand>(Start{.gateway_type = r.required<std::string>("gateway_type"),
                                        .bot_token = r.required<std::string>("bot_token")});
  }
  if (name == "stop") {
    return r.done<GatewayCommand>(Stop{.gateway_type = r.required<std::string>("gateway_type")});
  }
  if (name == "pair") {
    return r.done<GatewayCommand>(Pair{.gateway_type = r.required<std::string>("gateway_type")});
  }
  return unrecognized(name);
}

Extracted<TermCommand> extract_term_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace term_commands;

  if (name == "init") {
    return r.done<TermCommand>(Init{
        .shell = r.required<TermShell>("shell"),
        .name = r.optional<std::string>("name"),
        .default_handler = r.flag("default"),
        .include_history = r.flag("include_history"),
    });
  }
  if (name == "log") return r.done<TermCommand>(Log{.command = r.required<std::string>("command")});
  // An empty list is not an error for Reader::list. That at least one prompt word is present has
  // to be ensured by the command tree, for example with one_or_more and required.
  if (name == "run") return r.done<TermCommand>(Run{.prompt = r.list<std::string>("prompt")});
  if (name == "info") return r.done<TermCommand>(Info{});
  return unrecognized(name);
}

Extracted<LocalModelsCommand> extract_local_models_command(args::Matches& matches) {
  auto chosen = matches.take_subcommand();
  if (!chosen) return missing_subcommand();
  const std::string& name = chosen->first;
  Reader r(chosen->second);
  using namespace local_models_commands;

  if (name == "search") {
    return r.done<LocalModelsCommand>(Search{
        .query = r.optional<std::string>("query"),
        .limit = r.required<std::uint64_t>("limit"),
        .repo_prefix = r.optional<std::string>("repo_prefix"),
        .repo_suffix = r.optional<std::string>("repo_suffix"),
        .quant = r.optional<std::string>("quant"),
        .ram_gb = r.optional<double>("ram_gb"),
        .json = r.flag("json"),
    });
  }
  if (name == "download") {
    return r.done<LocalModelsCommand>(Download{.spec = r.required<std::string>("spec")});
  }
  if (name == "list") return r.done<LocalModelsCommand>(List{});
  if (name == "delete") {
    return r.done<LocalModelsCommand>(Delete{.id = r.required<std::string>("id")});
  }
  return unrecognized(name);
}

// ---- Option groups --------------------------------------------------------------------------

Identifier extract_identifier(args::Matches& matches) {
  return Identifier{
      .name = matches.remove_one<std::string>("name"),
      .session_id = matches.remove_one<std::string>("session_id"),
      .path = matches.remove_one<std::filesystem::path>("path"),
  };
}

Extracted<SessionOptions> extract_session_options(args::Matches& matches) {
  // A second Reader over the caller's matches, with an error of its own. Its result goes back
  // through Reader::group, which copies a failure into the outer Reader.
  Reader r(matches);
  return r.done<SessionOptions>(SessionOptions{
      .debug = r.flag("debug"),
      .max_tool_repetitions = r.optional<std::uint32_t>("max_tool_repetitions"),
      .max_turns = r.optional<std::uint32_t>("max_turns"),
      .container = r.optional<std::string>("container"),
  });
}

Extracted<ExtensionOptions> extract_extension_options(args::Matches& matches) {
  Reader r(matches);
  return r.done<ExtensionOptions>(ExtensionOptions{
      .extensions = r.list<std::string>("extensions"),
      .streamable_http_extensions =
          r.list<StreamableHttpExtension>("streamable_http_extensions"),
      .builtins = r.list<std::string>("builtins"),
      .no_profile = r.flag("no_profile"),
  });
}

Extracted<InputOptions> extract_input_options(args::Matches& matches) {
  Reader r(matches);
  // No source of input is demanded: with instructions, input_text and recipe all absent the record
  // is still a success. Conflicts between them are not checked here either.
  return r.done<InputOptions>(InputOptions{
      .instructions = r.optional<std::string>("instructions"),
      .input_text = r.optional<std::string>("input_text"),
      .recipe = r.optional<std::string>("recipe"),
      .system = r.optional<std::string>("system"),
      .params = r.list<KeyValue>("params"),
      .additional_sub_recipes = r.list<std::string>("additional_sub_recipes"),
      .explain = r.flag("explain"),
      .render_recipe = r.flag("render_recipe"),
  });
}

Extracted<OutputOptions> extract_output_options(args::Matches& matches) {
  Reader r(matches);
  return r.done<OutputOptions>(OutputOptions{
      .quiet = r.flag("quiet"),
      .output_format = r.required<std::string>("output_format"),
  });
}

// `no_session` and `resume` are read independently, so this function would accept both as true.
// Keeping them apart is left to the conflicts declared in the tree.
Extracted<RunBehavior> extract_run_behavior(args::Matches& matches) {
  Reader r(matches);
  return r.done<RunBehavior>(RunBehavior{
      .interactive = r.flag("interactive"),
      .no_session = r.flag("no_session"),
      .resume = r.flag("resume"),
      .stats = r.flag("stats"),
      .scheduled_job_id = r.optional<std::string>("scheduled_job_id"),
  });
}

// Both fields are optional, so there is no failure to carry and the record is returned directly.
// Adding a required field would mean changing the return type to Extracted; the callers that use
// Reader::group would compile unchanged.
ModelOptions extract_model_options(args::Matches& matches) {
  return ModelOptions{
      .provider = matches.remove_one<std::string>("provider"),
      .model = matches.remove_one<std::string>("model"),
  };
}

}  // namespace zelvo_cli
