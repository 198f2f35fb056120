/*
 * Runs the four `zelvo term` subcommands against the session store. `run_term_command` picks the
 * coroutine for the parsed command; `term_init` finds or creates a session and prints a script
 * carrying its id, and the other three pick that id up again from the environment. Lines stored by
 * `term_log` stay at the end of the conversation until `term_run` takes them out and folds them
 * into its next prompt. `term_info` combines the stored token count with `context_limit_for_model`
 * to draw its status line. Failures travel as `std::unexpected` values, and a step that fails ends
 * its command without undoing earlier ones.
 */
#include "zelvo-cli/commands/term_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ostream>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/environment.hpp"
#include "zelvo-cli/commands/session_routines.hpp"
#include "zelvo-cli/commands/term_script.hpp"
#include "zelvo-cli/session/builder/session_builder.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/context_limits.hpp"
#include "zelvo-providers/declarative/custom_providers.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/providers/defs/aws_bedrock_def.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo_cli {

namespace fs = std::filesystem;
namespace pt = zelvo_provider_types;
namespace session = zelvo::session;

namespace {

// AGENT_SESSION_ID when it is set and valid UTF-8.
std::optional<std::string> agent_session_id() {
  auto value = platform::get_env(kAgentSessionIdVariable);
  // An id that is not valid UTF-8 counts as unset, so `log` and `run` report a missing session and
  // `info` prints nothing.
  if (!value || !zelvo_common::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<fs::path, CliError> current_directory() {
  // The error_code overload makes a deleted or unreadable directory come back as a CliError
  // instead of a thrown filesystem_error.
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::unexpected(CliError("Failed to get current working directory", {ec.message()}));
  return cwd;
}

// The running program's full path as text (bytes that are not UTF-8 replaced), or "zelvo".
std::string program_path_text() {
  std::error_code ec;
  // On Linux this link names the running executable. Where it cannot be read, the bare name is
  // used, which leaves the shell to find the program through PATH.
  const auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "zelvo";
  return zelvo_common::to_valid_utf8(path.native());
}

std::int64_t now_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With a name, the first Terminal session listed under exactly that name is reused, so running
// `init` again with the same name returns to the same conversation. Without a name, or without a
// match, a new session is created. The script is printed last, once the id is settled, so a store
// failure prints no script.
boost::asio::awaitable<CliResult> term_init(term_commands::Init init, const CommandContext& context) {
  auto& store = *context.store;
  auto cwd = current_directory();
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));

  std::optional<std::string> session_id;
  if (init.name) {
    // Only Terminal sessions are listed; a session of another type with the same name is not
    // picked up.
    std::vector<session::SessionType> terminal_only{session::SessionType::Terminal};
    auto listed = co_await session::list_session_summaries(store, std::move(terminal_only));
    if (!listed) co_return std::unexpected(store_failure(std::move(listed.error())));
    for (const auto& terminal : *listed) {
      if (terminal.name == *init.name) {
        session_id = terminal.id;
        break;
      }
    }
  }
  if (!session_id) {
    const auto mode = configured_zelvo_mode(context.config);
    auto created = co_await session::create_session(store, *cwd, std::string(kTermSessionName),
                                                    session::SessionType::Terminal, mode);
    if (!created) co_return std::unexpected(store_failure(std::move(created.error())));
    session_id = created->id;
    // A new session starts under the fixed name and gets the requested one in a second update. If
    // that update fails, the created session stays in the store under the fixed name.
    if (init.name) {
      auto update =
          session::session_update_user_name(session::new_session_update(context.store, *session_id), *init.name);
      auto renamed = co_await session::apply_session_update(std::move(update));
      if (!renamed) co_return std::unexpected(store_failure(std::move(renamed.error())));
    }
  }

  const std::string program = program_path_text();
  // The warning goes to standard error because standard output is the script the shell evaluates;
  // any other text there would be run as shell code.
  if (init.include_history) {
    context.console.err << kTermHistoryWarning << '\n';
    context.console.err.flush();
  }
  context.console.out << render_term_init_script(init.shell, *session_id, program, init.default_handler,
                                                 init.include_history)
                      << '\n';
  context.console.out.flush();
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> term_log(term_commands::Log log, const CommandContext& context) {
  auto session_id = agent_session_id();
  if (!session_id) co_return std::unexpected(term_log_session_missing());
  // The time is taken here, when the line is logged, in milliseconds like `created` expects.
  auto message = recorded_command_message(std::move(log.command), now_unix_millis());
  auto added = co_await session::add_message(*context.store, *session_id, std::move(message));
  if (!added) co_return std::unexpected(store_failure(std::move(added.error())));
  co_return CliResult{};
}

// The order matters: the trailing user messages are read, then deleted from the store, and only
// then is the session built with `resume`. Building it earlier would load those messages as
// history and send them a second time inside the prompt.
boost::asio::awaitable<CliResult> term_run(term_commands::Run run, const CommandContext& context) {
  std::string joined;
  for (const auto& word : run.prompt) {
    // Words are joined with single spaces, so the arguments `fix` and `the build` become `fix the
    // build`. Empty words at the start add no space.
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  auto session_id = agent_session_id();
  if (!session_id) co_return std::unexpected(term_run_session_missing());
  auto cwd = current_directory();
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));
  auto& store = *context.store;

  // The session follows the shell: its working directory becomes the one `run` was started in,
  // before anything is loaded from it.
  auto follow = session::session_update_working_dir(session::new_session_update(context.store, *session_id), *cwd);
  auto followed = co_await session::apply_session_update(std::move(follow));
  if (!followed) co_return std::unexpected(store_failure(std::move(followed.error())));

  auto stored = co_await session::get_session(store, *session_id, true);
  if (!stored) co_return std::unexpected(store_failure(std::move(stored.error())));
  const auto trailing =
      stored->conversation ? trailing_user_messages(*stored->conversation) : std::vector<pt::Message>{};

  // The recorded lines (and any prompt that never got a reply) come back inside the new prompt,
  // so their own rows go first.
  if (!trailing.empty()) {
    // `trailing` is newest first, so its last element is the oldest message, and deleting from
    // there on covers the whole run of user messages. A message without an id is located by its
    // creation time instead.
    const pt::Message& oldest = trailing.back();
    session::StoreResult<void> removed;
    if (oldest.id)
      removed = co_await truncate_conversation_from_message(store, *session_id, *oldest.id);
    else
      removed = co_await session::truncate_conversation(store, *session_id, oldest.created);
    if (!removed) co_return std::unexpected(store_failure(std::move(removed.error())));
  }
  std::string prompt = term_run_prompt(trailing, joined);

  SessionBuilderConfig setup;
  setup.session_id = *session_id;
  setup.resume = true;
  setup.quiet = true;
  setup.refresh_completions = false;
  const BuilderEnvironment environment = context.builder();
  auto built = co_await build_cli_session(std::move(setup), environment);
  if (!built) co_return std::unexpected(std::move(built.error()));
  CliSession terminal = std::move(*built);
  auto result = co_await headless(terminal, std::move(prompt), context.console);
  co_return result;
}

// Meant to be harmless inside a shell prompt: no session id gives empty output and success, and a
// failed read, model lookup or limit lookup falls back to a default instead of an error.
boost::asio::awaitable<CliResult> term_info(const CommandContext& context) {
  auto session_id = agent_session_id();
  if (!session_id) co_return CliResult{};
  std::optional<session::Session> record;
  auto read = co_await session::get_session(*context.store, *session_id, false);
  if (read) record = std::move(*read);

  std::string model;
  if (record && record->model_config) {
    model = record->model_config->model_name;
  } else {
    // Without a stored model the configured one is shown, and "?" when that cannot be determined
    // either.
    auto configured = zelvo::agents::require_zelvo_model(context.config);
    model = configured ? *configured : std::string("?");
  }

  std::size_t limit = kTermDefaultContextLimit;
  if (record && record->provider_name && record->model_config) {
    // The limit lookup reads files, so it runs through `run_blocking` rather than directly in the
    // coroutine. Provider and model name are copied into the lambda; the configuration is only
    // referenced, which holds because the result is awaited here.
    auto lookup = [&config = context.config, provider = *record->provider_name,
                   name = record->model_config->model_name] { return context_limit_for_model(config, provider, name); };
    auto found = co_await zelvo_common::run_blocking(std::move(lookup));
    if (found) limit = *found;
  }
  const std::int64_t tokens = record && record->usage.total_tokens ? *record->usage.total_tokens : 0;

  context.console.out << context_dots(tokens, limit) << ' ' << term_model_label(model) << '\n';
  context.console.out.flush();
  co_return CliResult{};
}

}  // namespace

CliError term_log_session_missing() { return CliError(std::string(kTermLogSessionMissing)); }
CliError term_run_session_missing() { return CliError(std::string(kTermRunSessionMissing)); }

std::optional<std::size_t> bedrock_context_limit(std::string_view model_id) {
  for (const auto& known : zelvo::providers::bedrock_known_model_table())
    if (zelvo_common::equal_ignoring_ascii_case(known.id, model_id)) return known.declared_limit;
  return std::nullopt;
}

std::expected<std::size_t, CliError> context_limit_for_model(zelvo::config::Config& config, std::string_view provider,
                                                             std::string_view model,
                                                             const ContextLimitSources& sources) {
  std::optional<std::size_t> override_limit;
  // Three outcomes: a readable value becomes the override, an absent setting leaves the override
  // empty, and any other error is returned so that a mistyped limit is not silently ignored.
  const auto setting = config.get_param_as("ZELVO_CONTEXT_LIMIT", zelvo_common::read_u64);
  if (setting) {
    if (*setting == 0) return std::unexpected(CliError(std::string(kContextLimitZero)));
    override_limit = static_cast<std::size_t>(*setting);
  } else if (setting.error().kind() != zelvo::config::ConfigError::Kind::NotFound) {
    return std::unexpected(CliError(setting.error().message()));
  }

  // The (model, limit) pairs the provider's own sources know; the first pair of a name counts.
  pt::ContextLimitTable table{std::string(provider)};
  // `emplace` leaves an existing name alone, so the order of the calls below is the order of
  // precedence.
  auto add = [&table](std::string_view name, std::size_t limit) {
    table.exact_names.emplace(std::string(name), limit);
  };
  if (provider == "local" && sources.local_model_context_size) {
    if (auto size = sources.local_model_context_size(model)) add(model, *size);
  }
  if (provider == "aws_bedrock") {
    if (auto limit = bedrock_context_limit(model)) add(model, *limit);
  }
  std::optional<fs::path> custom_dir = sources.custom_providers_dir;
  if (!custom_dir) {
    if (auto dir = zelvo_providers::custom_providers_dir()) custom_dir = std::move(*dir);
  }
  if (custom_dir) {
    const zelvo_providers::CustomProviderFiles files(config, *custom_dir, {});
    // A provider without a readable custom definition adds nothing; the resolver then works with
    // what the table already holds.
    if (auto definition = files.read(provider)) {
      for (const auto& listed : definition->config.models)
        if (listed.context_limit) add(listed.name, *listed.context_limit);
    }
  }
  return pt::resolve_context_limit_in_table(table, model, override_limit);
}

// The metadata hides the line from the model, so it reaches the model as text that
// `term_run_prompt` copies into a prompt.
pt::Message recorded_command_message(std::string command, std::int64_t created_ms) {
  pt::Message message = pt::new_user_message();
  message.created = created_ms;
  message.content.clear();
  message.content.push_back(pt::text_item(std::move(command)));
  message.metadata = pt::MessageMetadata{};
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return pt::message_with_generated_id(std::move(message));
}

// The ids are taken by value so that they live in the coroutine frame; the lambda refers to them
// until the transaction has been awaited.
boost::asio::awaitable<session::StoreResult<void>> truncate_conversation_from_message(session::SessionStore& store,
                                                                                      std::string session_id,
                                                                                      std::string message_id) {
  auto work = [&session_id, &message_id](const session::sql::Transaction& tx) -> session::StoreResult<void> {
    // Looks up the row number first, since the delete goes by storage order and not by message id
    // or time. If the message sits in row 8, the session's rows 8, 9 and later go, and row 7
    // stays. The inner block ends the lookup statement before the delete is prepared.
    std::int64_t first_row = 0;
    {
      auto find = tx.prepare("SELECT id FROM messages WHERE session_id = ? AND message_id = ? ORDER BY id LIMIT 1");
      if (!find) return std::unexpected(session::StoreError::from(std::move(find.error())));
      find->bind(1, session_id).bind(2, message_id);
      auto found = find->step();
      if (!found) return std::unexpected(session::StoreError::from(std::move(found.error())));
      if (!*found) return {};
      auto row = find->row().int64(0);
      if (!row) return std::unexpected(session::StoreError::from(std::move(row.error())));
      first_row = *row;
    }
    auto remove = tx.prepare("DELETE FROM messages WHERE session_id = ? AND id >= ?");
    if (!remove) return std::unexpected(session::StoreError::from(std::move(remove.error())));
    remove->bind(1, session_id).bind(2, first_row);
    if (auto ran = remove->run(); !ran) return std::unexpected(session::StoreError::from(std::move(ran.error())));
    return {};
  };
  auto done = co_await session::store_in_transaction(store, work);
  co_return done;
}

// Walks back from the end and stops at the first message that is not the user's: user a, assistant
// b, user c, user d gives d, c.
std::vector<pt::Message> trailing_user_messages(const std::vector<pt::Message>& conversation) {
  std::vector<pt::Message> out;
  for (auto it = conversation.rbegin(); it != conversation.rend() && it->role == pt::Role::User; ++it)
    out.push_back(*it);
  return out;
}

std::string term_run_prompt(const std::vector<pt::Message>& trailing_newest_first, std::string_view prompt) {
  std::string history;
  // Tracked apart from `history`, because a message with empty text still counts and still gets
  // its separator.
  bool any = false;
  for (auto it = trailing_newest_first.rbegin(); it != trailing_newest_first.rend(); ++it) {
    if (it->metadata.turn_context) continue;
    if (any) history += '\n';
    history += pt::concat_text(*it);
    any = true;
  }
  if (!any) return std::string(prompt);
  return "<shell_history>\n" + history + "\n</shell_history>\n\n" + std::string(prompt);
}

// The path part is cut before the prefix is tested, so `org/zelvo-large` becomes `large`.
std::string term_model_label(std::string_view model_name) {
  if (const auto slash = model_name.rfind('/'); slash != std::string_view::npos) model_name.remove_prefix(slash + 1);
  if (model_name.starts_with("zelvo-")) model_name.remove_prefix(6);
  return std::string(model_name);
}

std::string context_dots(std::int64_t tokens, std::size_t limit) {
  std::int64_t filled = 0;
  if (limit > 0) {
    // Rounding comes before the division into dots: 25000 of 128000 tokens is 19.53 percent,
    // rounds to 20 and fills one dot, while 50000 is 39 percent and also fills one. The cap at
    // 1000 keeps a huge ratio within the integer range when it is converted.
    const double percent = std::round(static_cast<double>(tokens) / static_cast<double>(limit) * 100.0);
    // Whole dots of 20 percent each; anything from 100 percent on fills all five.
    filled = percent <= 0.0 ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>(std::min(percent, 1000.0)) / 20, 5);
  }
  std::string out;
  for (std::int64_t i = 0; i < 5; ++i) out += i < filled ? "\u25CF" : "\u25CB";
  return out;
}

// `info` is the fallback branch, so an alternative added to TermCommand would run it until it gets
// a branch of its own.
boost::asio::awaitable<CliResult> run_term_command(TermCommand command, const CommandContext& context) {
  CliResult result;
  if (auto* init = std::get_if<term_commands::Init>(&command)) {
    result = co_await term_init(std::move(*init), context);
  } else if (auto* log = std::get_if<term_commands::Log>(&command)) {
    result = co_await term_log(std::move(*log), context);
  } else if (auto* run = std::get_if<term_commands::Run>(&command)) {
    result = co_await term_run(std::move(*run), context);
  } else {
    result = co_await term_info(context);
  }
  co_return result;
}

}  // namespace zelvo_cli
