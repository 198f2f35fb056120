/*
 * Runs one terminal session from start to end around an injected input source. `interactive` wraps
 * `EditorInput` in a factory and gives it to `run_chat_loop`, which runs the session-start hooks,
 * stores a marker message, and hands over to `run_session`. That loop collects finished extension
 * loading, prints the context header and awaits `next`, over and over, until the input says Exit
 * or a step returns an error. Errors travel up as `CliError` values, whereas hook failures are
 * only logged. The state shared between rounds sits in `CliSession`, which each step reads or
 * changes.
 */
#include "zelvo-cli/session/chat_loop.hpp"

#include <chrono>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/progress_bars.hpp"
#include "zelvo-cli/session/completion/completion_refresh.hpp"
#include "zelvo-cli/session/completion/history_file.hpp"
#include "zelvo-cli/session/completion/input_helper.hpp"
#include "zelvo-cli/session/editor/prompt_editor.hpp"
#include "zelvo-cli/session/input/input_reading.hpp"
#include "zelvo-cli/session/input/line_editor.hpp"
#include "zelvo-cli/session/output/banner.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/slash_commands.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/context_limit.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/providers_section.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace hooks = zelvo::hooks;

namespace {

constexpr std::string_view kLogTarget = "zelvo_cli::session";

auto logger() { return zelvo_common::log_target(kLogTarget); }

// "30s", "1500ms".
std::string format_timeout(std::chrono::milliseconds timeout) {
  // Only whole seconds use the short form: 30000 ms gives "30s" and 0 gives "0s", while 1500
  // leaves a remainder of 500 and stays "1500ms".
  if (timeout.count() % 1000 == 0) return fmt::format("{}s", timeout.count() / 1000);
  return fmt::format("{}ms", timeout.count());
}

// Runs the SessionStart commands one by one and keeps the banners they print. Nothing a hook
// does stops the start: failures are logged.
boost::asio::awaitable<std::vector<std::string>> collect_session_start_banners(const CliSession& session) {
  std::vector<std::string> banners;
  // Dereferenced below without a test: `run_chat_loop` calls this coroutine only after it has
  // checked that `plugin_hooks` is not null.
  const auto& plugin_hooks = session.agent->plugin_hooks;
  const auto event = hooks::HookEvent::SessionStart;
  const std::string event_name(hooks::hook_event_name(event));
  std::string payload;
  // Every command gets this same payload, so it is built once, before the loop. `dump` throws when
  // a string is not valid UTF-8; in that case no command is run and the start goes on without
  // banners.
  try {
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["event"] = event_name;
    context["session_id"] = session.session_id;
    payload = context.dump();
  } catch (const nlohmann::json::exception& error) {
    logger()->warn("Failed to serialize hook context: event={} error={}", event_name, error.what());
    co_return banners;
  }
  const auto rules = plugin_hooks->rules_for(event);
  for (const auto& rule : rules) {
    if (rule.matcher) {
      // The session-start context has no matcher text: a rule's matcher is tried on "".
      auto matcher = zelvo_common::Regex::compile(*rule.matcher);
      // A matcher that does not compile skips its rule just like one that does not match. On the
      // empty text `.*` matches and lets the actions run, while `startup` does not. A rule without
      // a matcher is not filtered at all.
      if (!matcher || !matcher->is_match("")) continue;
    }
    for (const auto& action : rule.actions) {
      logger()->debug("Running plugin hook (banner-collecting): plugin={} event={} command={}", rule.plugin.name,
                      event_name, action.command);
      auto run = plugin_hooks->run_hook_command(action, rule.plugin, payload);
      // Each command is awaited before the next one starts, so banners come out in rule and action
      // order, and slow hooks add their waiting times together. The result has two layers: the
      // outer one is empty on a timeout, the inner one holds either the output or the error of the
      // run.
      auto finished = co_await zelvo_common::run_with_timeout(action.timeout, std::move(run));
      const auto failed = [&](std::string_view error) {
        logger()->warn("Plugin hook failed: plugin={} event={} command={} error={}", rule.plugin.name, event_name,
                       action.command, error);
      };
      if (!finished) {
        failed(fmt::format("hook `{}` timed out after {}", action.command, format_timeout(action.timeout)));
        continue;
      }
      if (!*finished) {
        failed(finished->error());
        continue;
      }
      const auto& output = **finished;
      // `exit_code` is optional, and an empty optional compares unequal to 0, so a command that
      // ended without an exit code counts as failed too. It is logged as "None", a code of 2 as
      // "Some(2)".
      if (output.exit_code != 0) {
        const std::string code = output.exit_code ? fmt::format("Some({})", *output.exit_code) : "None";
        logger()->warn("hook exited with {}: {}: plugin={} event={} command={}", code,
                       zelvo_common::to_valid_utf8(output.stderr_text), rule.plugin.name, event_name,
                       action.command);
        continue;
      }
      // The bytes are made valid UTF-8 before parsing, because the JSON parser throws on invalid
      // sequences and the banner would be lost. Output that is not a banner is dropped without a
      // log line.
      if (auto banner = parse_hook_banner(zelvo_common::to_valid_utf8(output.stdout_text)))
        banners.push_back(std::move(*banner));
    }
  }
  co_return banners;
}

// Two spaces, a red dot, "session closed · " and the id in dim, after an empty line.
void print_session_closed(const CliSession& session, const output::Console& console) {
  console.out << "\n  " << console.out_paint("●", output::kRed) << ' '
              << console.out_paint("session closed · " + session.session_id, output::kDim) << '\n';
  console.out.flush();
}

// Does nothing when there are no plugin hooks or no rule for the event. It returns no value, so
// the caller's session result stays as it was.
boost::asio::awaitable<void> run_session_end_hooks(const CliSession& session) {
  const auto& plugin_hooks = session.agent->plugin_hooks;
  if (!plugin_hooks || !plugin_hooks->has_rules(hooks::HookEvent::SessionEnd)) co_return;
  co_await plugin_hooks->run_hook_event(hooks::HookContext::for_event(hooks::HookEvent::SessionEnd, session.session_id));
}

// The steps between start-up and the end of the session: the first turn, the editor, the loop.
boost::asio::awaitable<CliResult> run_session(CliSession& session, std::optional<std::string> prompt,
                                              const LoopInputFactory& make_input, const output::Console& console) {
  // The opening prompt goes straight to a turn and does not pass through a `LoopInput`. An error
  // in it ends the session before any input object is made.
  if (prompt) {
    auto message = pt::with_text(pt::new_user_message(), *prompt);
    auto first = co_await process_message(session, std::move(message), zelvo_common::CancellationToken{}, true,
                                          console);
    if (!first) co_return first;
  } else if (session.extension_loading && !session.extension_loading->finished()) {
    // Remembered so that `await_extension_loading` still prints its ready line when the task has
    // finished by the time it is collected; otherwise the loading notice would have no closing
    // line.
    session.loading_notice_shown = true;
    print_loading_extensions(console);
  }
  auto input = make_input(session);
  if (!input) co_return std::unexpected(std::move(input.error()));
  while (true) {
    // Only a finished task is collected here, so the prompt is not held up by extensions that are
    // still starting. The call empties `extension_loading`, which keeps later rounds from
    // collecting the same task again.
    if (session.extension_loading && session.extension_loading->finished()) {
      auto loaded = co_await await_extension_loading(session, true, console);
      if (!loaded) co_return loaded;
    }
    auto header = co_await print_context_header(session, console);
    if (!header) co_return header;
    // Rebuilt in each round because the turn or command before it may have changed the messages.
    const auto lines = conversation_lines(session.messages);
    notify_status_hook("waiting");
    auto step = co_await (*input)->next(session, lines);
    if (!step) co_return std::unexpected(std::move(step.error()));
    // Leaving is a success, which is what makes `run_chat_loop` print the closing line.
    if (*step == LoopStep::Exit) co_return CliResult{};
  }
}

}  // namespace

std::optional<std::string> parse_hook_banner(std::string_view output) {
  // Plain text output is turned away by its first character, before any parsing. Leading white
  // space counts as well: ` {"banner":"hi"}` gives nothing.
  if (output.empty() || output.front() != '{') return std::nullopt;
  // A second "banner" member makes the object invalid rather than overriding the first.
  int depth = 0;
  int banners = 0;
  // The parser itself does not reject repeated keys, so they are counted while it runs. The depth
  // is already 1 when the keys of the outer object arrive: `{"banner":"a","banner":"b"}` counts 2
  // and is refused, while the inner key of `{"x":{"banner":"a"}}` is seen at depth 2 and not
  // counted. Returning true keeps every parsed value.
  const nlohmann::json::parser_callback_t count = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) ++depth;
    if (event == E::object_end) --depth;
    if (event == E::key && depth == 1 && parsed == "banner") ++banners;
    return true;
  };
  nlohmann::json object;
  try {
    // Text after the closing brace makes the parser throw, so a banner object followed by more
    // output gives nothing.
    object = nlohmann::json::parse(output, count);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (banners != 1 || !object.is_object()) return std::nullopt;
  const auto banner = object.find("banner");
  if (banner == object.end() || !banner->is_string()) return std::nullopt;
  auto text = banner->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

pt::Message entry_hook_marker_message(const std::vector<std::string>& banners) {
  auto message = pt::new_assistant_message();
  if (!banners.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < banners.size(); ++i) {
      // The separator goes between banners only: "a" and "b" become "a\nb", with no newline at the
      // end.
      if (i > 0) joined += '\n';
      joined += banners[i];
    }
    // Unicode tag characters, which are invisible, are removed from the stored text.
    // `print_hook_banners` gets the original banners, not this message.
    message = pt::with_text(std::move(message), pt::strip_unicode_tag_chars(joined));
  }
  message.metadata.user_visible = !banners.empty();
  message.metadata.agent_visible = false;
  std::map<std::string, nlohmann::ordered_json> operations;
  // A single pair of a string and a value in braces becomes a JSON object here,
  // `{"session_start":true}`, and not an array.
  operations["entry_hook"] = nlohmann::ordered_json{{"session_start", true}};
  message.metadata.operations = std::move(operations);
  return message;
}

// Line ends are normalised before writing: "a\r\nb" is printed as "a\nb\n". Empty lines inside a
// banner are kept, and a final newline in the banner adds no extra empty line.
void print_hook_banners(const std::vector<std::string>& banners, const output::Console& console) {
  std::string text;
  for (const auto& banner : banners) {
    std::string_view rest = banner;
    while (true) {
      const auto end = rest.find('\n');
      // The last piece has no newline of its own. It is empty when the banner ended with one, and
      // then nothing is appended.
      if (end == std::string_view::npos) {
        if (!rest.empty()) text.append(rest).append("\n");
        break;
      }
      auto piece = rest.substr(0, end);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      text.append(piece).append("\n");
      rest.remove_prefix(end + 1);
    }
  }
  // Hooks that printed no banner lead here with nothing to show, so the caller need not test the
  // list first.
  if (text.empty()) return;
  // A banner's own escape sequences reach a terminal that shows colour; elsewhere they go.
  if (!console.out_paint.enabled()) text = platform::strip_escape_sequences(text);
  console.out << text;
  console.out.flush();
}

std::vector<std::string> conversation_lines(const std::vector<pt::Message>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : visible_messages_merged(messages)) {
    // Every role other than User is labelled as the assistant. A message's text stays in one
    // entry, so an entry can hold several lines of text.
    const std::string_view role = message.role == pt::Role::User ? "User" : "Assistant";
    lines.push_back(fmt::format("## {}: {}", role, pt::concat_text(message)));
  }
  return lines;
}

boost::asio::awaitable<CliResult> print_context_header(CliSession& session, const output::Console& console) {
  auto& providers = *session.agent->provider_manager;
  // The provider is set up before anything is asked of it, since the context limit is worked out
  // from this provider and the model name. A failure in any of these three lookups is returned and
  // ends the loop.
  auto provider = co_await zelvo::agents::ensure_session_provider(providers, session.session_id);
  if (!provider) co_return std::unexpected(CliError(provider.error().message));
  auto model = co_await zelvo::agents::session_model_config(providers, session.session_id);
  if (!model) co_return std::unexpected(CliError(model.error().message));
  auto limit = co_await zelvo::agents::resolve_context_limit(**provider, model->model_name);
  if (!limit) co_return std::unexpected(CliError(limit.error().message()));
  auto& config = zelvo::config::Config::global();
  const auto show_cost = config.get_param<bool>("ZELVO_CLI_SHOW_COST");
  const std::string provider_name = zelvo::config::get_active_provider(config).value_or("unknown");
  auto record = co_await load_session_record(session);
  // A record that cannot be read does not end the session: the bar is drawn with 0 tokens used and
  // the cost line is left out.
  if (!record) {
    output::print_context_usage(console, 0, *limit);
    co_return CliResult{};
  }
  const auto used = record->usage.total_tokens.value_or(0);
  // The count is signed in the record. Casting -1 directly would give 18446744073709551615, so
  // negative values are raised to 0 first.
  output::print_context_usage(console, used < 0 ? 0 : static_cast<std::uint64_t>(used), *limit);
  // The setting must be both readable and true; an absent value prints no cost.
  if (show_cost && *show_cost) output::print_session_cost(console, provider_name, model->model_name, record->usage);
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> run_chat_loop(CliSession& session, std::optional<std::string> prompt,
                                                const LoopInputFactory& make_input, const output::Console& console) {
  const auto& plugin_hooks = session.agent->plugin_hooks;
  if (plugin_hooks && plugin_hooks->has_rules(hooks::HookEvent::SessionStart)) {
    auto banners = co_await collect_session_start_banners(session);
    // The marker is stored even when no hook printed a banner, and before the first turn, so that
    // the agent finds it there and does not run the start hooks a second time.
    auto stored = co_await zelvo::session::add_message(*session.agent->store, session.session_id,
                                                       entry_hook_marker_message(banners));
    if (!stored) co_return std::unexpected(CliError(stored.error().display()));
    print_hook_banners(banners, console);
  }
  auto result = co_await run_session(session, std::move(prompt), make_input, console);
  // The result is held back while the end hooks run, so they run after a session that ended in an
  // error as well as after a normal exit. Only the normal exit gets the closing line.
  co_await run_session_end_hooks(session);
  if (result) print_session_closed(session, console);
  co_return result;
}

namespace {

// Reports an error through `failure` and returns an empty prompt with it, so callers must test
// `failure` before they use the returned value. They pass it in as a success, and it is written
// only on an error.
ComposedPrompt compose_in_editor(const std::string& command, const std::vector<std::string>& lines,
                                 std::optional<std::string> start, std::expected<void, CliError>& failure) {
  auto edited = editor::edit_prompt(command, lines, std::move(start));
  if (!edited) {
    failure = std::unexpected(std::move(edited.error()));
    return {};
  }
  return ComposedPrompt{std::move(edited->text), edited->has_text};
}

// The terminal's input: the session's line editor with its history and completion, each line
// read on a blocking thread and handed to the slash commands or the turn path.
class EditorInput final : public LoopInput {
 public:
  EditorInput(CliSession& session, const output::Console& console)
      : editor_(LineEditorOptions{session.edit_mode.value_or(EditMode::Emacs), 100}), console_(console) {
    // The helper gets the session's own cache pointer, the same one that
    // `refresh_completion_cache` works on, and not a separate set of completion data.
    editor_.set_helper(std::make_shared<InputHelper>(session.completion_cache));
    load_history(editor_);
  }

  boost::asio::awaitable<std::expected<LoopStep, CliError>> next(
      CliSession& session, const std::vector<std::string>& conversation_lines) override {
    InputHooks hooks;
    hooks.newline_key = [] { return newline_key_label(newline_key()); };
    // Opens the editor without starting text, unlike `edit_prompt` further down, which passes on
    // the text it is given.
    hooks.compose = [](const std::string& command,
                       const std::vector<std::string>& lines) -> std::expected<ComposedPrompt, CliError> {
      std::expected<void, CliError> failure;
      auto composed = compose_in_editor(command, lines, std::nullopt, failure);
      if (!failure) return std::unexpected(std::move(failure.error()));
      return composed;
    };
    const std::optional<std::vector<std::string>> lines(conversation_lines);
    auto cache = session.completion_cache;
    // This runs on another thread and holds references to locals of this coroutine. They have to
    // stay alive until the read returns, so the await must not be dropped or moved to after their
    // scope.
    auto read = [this, &lines, &cache, &hooks] { return get_input(editor_, lines, cache, hooks, console_); };
    auto input = co_await zelvo_common::run_blocking(read);
    if (!input) co_return std::unexpected(std::move(input.error()));
    // This is the only way `next` asks to leave; any input that is handled without an error leads
    // to Continue.
    if (std::holds_alternative<input::Exit>(*input)) co_return LoopStep::Exit;

    InputContext context;
    context.console = &console_;
    context.save_history = [this] { save_history(editor_); };
    // Adding an entry reports no error here; the `expected` return type is what the callback's
    // callers work with.
    context.add_history = [this](const std::string& entry) -> std::expected<void, CliError> {
      editor_.history().add(entry);
      return {};
    };
    context.conversation_lines = conversation_lines;
    context.configured_editor = [] { return editor::configured_editor(); };
    context.edit_prompt = [](const std::string& command, const std::vector<std::string>& lines,
                             std::optional<std::string> start) -> std::expected<ComposedPrompt, CliError> {
      std::expected<void, CliError> failure;
      auto composed = compose_in_editor(command, lines, std::move(start), failure);
      if (!failure) return std::unexpected(std::move(failure.error()));
      return composed;
    };
    // The lambda is itself a coroutine and captures nothing. A capture would live in the closure
    // object and not in the coroutine's frame, and could be gone when the coroutine resumes.
    context.refresh_completions = [](CliSession& s) -> boost::asio::awaitable<CliResult> {
      auto refreshed = co_await refresh_completion_cache(s);
      co_return refreshed;
    };
    auto handled = co_await handle_input(session, std::move(*input), context);
    if (!handled) co_return std::unexpected(std::move(handled.error()));
    co_return LoopStep::Continue;
  }

 private:
  // Used by the read on the blocking thread and by the history callbacks. The two do not overlap,
  // because `next` awaits the read before it handles the input.
  LineEditor editor_;
  output::Console console_;
};

}  // namespace

boost::asio::awaitable<CliResult> interactive(CliSession& session, std::optional<std::string> prompt,
                                              const output::Console& console) {
  // `run_chat_loop` takes the factory by reference and the factory refers to `console`, so both
  // must last until the await below has finished.
  const LoopInputFactory make_editor = [&console](CliSession& s) -> std::expected<std::unique_ptr<LoopInput>, CliError> {
    return std::make_unique<EditorInput>(s, console);
  };
  auto result = co_await run_chat_loop(session, std::move(prompt), make_editor, console);
  co_return result;
}

}  // namespace zelvo_cli
