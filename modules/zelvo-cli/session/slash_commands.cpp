/*
 * Carries out one parsed chat-loop input against the session. handle_input waits for extension
 * loading, saves the line history where the input calls for it, then tests the variant's
 * alternatives in turn and awaits the matching Handler method or free function. Results come back
 * two ways: a problem the user can correct is printed and the call still succeeds, while a
 * returned CliError ends the session. Commands that need the agent add a user message to
 * session.messages and run a turn over it. Prompts, the editor and skill discovery go through
 * run_blocking, with their callbacks copied into the work.
 */
#include "zelvo-cli/session/slash_commands.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <ostream>
#include <utility>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/session/extension_strings.hpp"
#include "zelvo-cli/session/model_switch.hpp"
#include "zelvo-cli/session/output/banner.hpp"
#include "zelvo-cli/session/output/command_listings.hpp"
#include "zelvo-cli/session/output/message_render.hpp"
#include "zelvo-cli/session/output/output_settings.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-cli/session/prompt_commands.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace config = zelvo::config;

namespace {

// Bundles what the commands share, all by reference. handle_input creates it in its own coroutine
// frame and awaits each method before returning, so the references and the implicit this stay
// valid across suspension. Starting one of these coroutines without awaiting it there would leave
// them dangling. The aggregate initialiser in handle_input relies on this member order.
struct Handler {
  CliSession& session;
  const InputContext& context;
  const output::Console& console;
  config::Config& settings;

  void save_history() const {
    if (context.save_history) context.save_history();
  }

  // Gives process_user_message a callable in either case: the context's callback, or a lambda that
  // does nothing when none is set, since calling an empty std::function throws.
  std::function<void()> history_saver() const {
    if (context.save_history) return context.save_history;
    return [] {};
  }

  // Runs the agent on what is already in session.messages, so callers add their user message
  // first. The turn's result is kept in a variable so that the thinking indicator is hidden after
  // a failed turn as well as a successful one.
  boost::asio::awaitable<CliResult> run_turn() {
    output::show_thinking();
    auto turn = co_await process_agent_response(session, zelvo_common::CancellationToken(), true, console);
    output::hide_thinking();
    co_return turn;
  }

  boost::asio::awaitable<CliResult> mode(std::string text) {
    // Only the comparison uses the lowered text; the error message below quotes what the user
    // typed. "AUTO" and "auto" therefore compare alike.
    const std::string lowered = zelvo_common::to_lower(text);
    std::optional<config::ZelvoMode> chosen;
    // Each entry of kModeNames has to be one that parse_zelvo_mode accepts, because value() throws
    // on a failed parse.
    for (const auto name : kModeNames)
      if (lowered == name) chosen = config::parse_zelvo_mode(name).value();
    if (!chosen) {
      std::string names;
      for (const auto name : kModeNames) names += (names.empty() ? "" : ", ") + std::string(name);
      output::render_cli_error(console, "Invalid mode '" + text + "'. Mode must be one of: " + names);
      co_return CliResult{};
    }
    // The session's own mode is stored before the general setting. If set_param then fails, the
    // command ends with an error although the session already has the new mode.
    auto persisted = co_await agents::persist_zelvo_mode(*session.agent->provider_manager, session.session_id, *chosen);
    if (!persisted) co_return std::unexpected(CliError(persisted.error().message));
    const std::string stored(config::serialize_zelvo_mode(*chosen));
    auto written = settings.set_param("ZELVO_MODE", stored);
    if (!written) co_return std::unexpected(CliError(written.error().message()));
    output::print_mode_line(console, "Zelvo mode set to '" + stored + "'");
    co_return CliResult{};
  }

  // Whether the session's provider keeps its own context, which /clear and /compact refuse.
  boost::asio::awaitable<std::expected<bool, CliError>> refused_for_own_context(std::string_view command) {
    auto provider = co_await agents::ensure_session_provider(*session.agent->provider_manager, session.session_id);
    if (!provider) co_return std::unexpected(CliError(provider.error().message));
    if (!(*provider)->manages_own_context()) co_return false;
    // The refusal is printed here, so a caller that gets true has nothing left to report and
    // simply returns success.
    output::render_cli_error(console, "/" + std::string(command) + " is not available for provider '" +
                                          (*provider)->name() + "' because it manages its own conversation context");
    co_return true;
  }

  // Empties the stored conversation, then resets the stored usage, then drops the in-memory
  // messages. A failure in either store step is printed and ends the command early, without ending
  // the session.
  boost::asio::awaitable<CliResult> clear() {
    auto refused = co_await refused_for_own_context("clear");
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    if (*refused) co_return CliResult{};
    auto& store = *session.agent->store;
    const zelvo::session::Conversation empty;
    auto replaced = co_await zelvo::session::replace_conversation(store, session.session_id, empty);
    if (!replaced) {
      output::render_cli_error(console, "Failed to clear session: " + replaced.error().display());
      co_return CliResult{};
    }
    pt::Usage current;
    current.input_tokens = 0;
    current.output_tokens = 0;
    current.total_tokens = 0;
    auto update = zelvo::session::session_update_usage(
        zelvo::session::new_session_update(session.agent->store, session.session_id), current);
    auto reset = co_await zelvo::session::apply_session_update(std::move(update));
    if (!reset) {
      output::render_cli_error(console, "Failed to reset token counts: " + reset.error().display());
      co_return CliResult{};
    }
    // Reached only once both store updates have succeeded.
    session.messages.clear();
    zelvo_common::log_target("zelvo_cli::session")->info("Chat context cleared by user.");
    const auto notice = pt::message_with_content(
        pt::new_assistant_message(), pt::text_item(pt::strip_unicode_tag_chars("Chat context cleared.\n")));
    // The notice is drawn but not added to session.messages, so the next turn starts from an empty
    // conversation.
    output::render_message(console, notice, session.debug);
    co_return CliResult{};
  }

  boost::asio::awaitable<CliResult> compact() {
    auto refused = co_await refused_for_own_context("compact");
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    if (*refused) co_return CliResult{};
    // The lambda below holds its own copy of this pointer, which keeps the prompts object alive
    // while the question is open.
    auto prompts = context.prompts ? context.prompts : platform::terminal_prompts();
    auto ask = [prompts]() {
      return prompts->confirm(
          "Are you sure you want to compact this conversation? This will condense the message history.", true);
    };
    const std::expected<bool, std::string> answer = co_await zelvo_common::run_blocking(std::move(ask));
    // An interrupted question counts as "no" and falls through to the cancelled message; any other
    // prompt failure ends the session.
    if (!answer && answer.error() != platform::kPromptInterrupted) co_return std::unexpected(CliError(answer.error()));
    if (!answer || !*answer) {
      console.out << console.out_paint("Compaction cancelled.", output::kYellow) << '\n';
      console.out.flush();
      co_return CliResult{};
    }
    // Compaction is requested as an ordinary user message with the text "/compact", and the turn
    // that follows acts on it.
    pt::accumulate_message(session.messages, pt::with_text(pt::new_user_message(), "/compact"));
    auto turn = co_await run_turn();
    co_return turn;
  }

  // Both a text that does not parse and an extension that does not start are printed and leave the
  // session running; the CliError from add_extensions is turned into output here instead of being
  // passed on.
  boost::asio::awaitable<CliResult> add_extension(std::string text) {
    auto parsed = parse_extension_string(text);
    if (!parsed) {
      console.out << output::extension_error_text(text, parsed.error(), console.out_paint);
      console.out.flush();
      co_return CliResult{};
    }
    std::vector<config::ExtensionConfig> one{std::move(*parsed)};
    auto added = co_await add_extensions(session, std::move(one), console);
    console.out << (added ? output::extension_success_text(text, console.out_paint)
                          : output::extension_error_text(text, added.error().message, console.out_paint));
    console.out.flush();
    co_return CliResult{};
  }

  boost::asio::awaitable<CliResult> add_builtin(std::string names) {
    // The names are added in order up to the first failure. With "a, b" where b fails, the error
    // text covers the whole list although a has been added and stays.
    auto added = co_await add_extensions(session, builtin_extension_configs(names), console);
    console.out << (added ? output::builtin_success_text(names, console.out_paint)
                          : output::builtin_error_text(names, added.error().message, console.out_paint));
    console.out.flush();
    co_return CliResult{};
  }

  // Finds the editor, opens it, and sends the composed text as a user message. A missing editor or
  // one that fails to open is printed, and a text without content ends the command with no turn.
  boost::asio::awaitable<CliResult> edit(std::optional<std::string> initial) {
    auto find_editor = context.configured_editor;
    auto lookup = [find_editor]() -> std::optional<std::string> {
      if (!find_editor) return std::nullopt;
      return find_editor();
    };
    // The lookup may block, so it runs through run_blocking too. An unset configured_editor gives
    // the same empty result as having no editor configured.
    const std::optional<std::string> editor = co_await zelvo_common::run_blocking(std::move(lookup));
    if (!editor || !context.edit_prompt) {
      output::render_cli_error(console,
                               "No editor found. Set one with:\n  zelvo configure set zelvo_prompt_editor \"vim\"\n"
                               "  or set $VISUAL or $EDITOR in your shell.");
      co_return CliResult{};
    }
    auto open = [edit = context.edit_prompt, command = *editor, lines = context.conversation_lines,
                 initial = std::move(initial)]() { return edit(command, lines, initial); };
    std::expected<ComposedPrompt, CliError> composed = co_await zelvo_common::run_blocking(std::move(open));
    if (!composed) {
      output::render_cli_error(console, "Failed to open editor: " + composed.error().message);
      co_return CliResult{};
    }
    if (!composed->has_text) co_return CliResult{};
    // The entry is added from composed->text before that text is moved into the turn below.
    if (context.add_history) {
      auto added = context.add_history(composed->text);
      if (!added) co_return std::unexpected(std::move(added.error()));
    }
    // handle_input already saved the history before this command started, but the composed entry
    // did not exist then, so it takes a second save.
    save_history();
    auto turn = co_await process_user_message(session, std::move(composed->text), history_saver(), console);
    co_return turn;
  }

  boost::asio::awaitable<CliResult> list_skills() {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    // If the working directory cannot be determined, the lister gets an empty path and the command
    // goes on.
    if (error) cwd.clear();
    auto lister = context.list_skills;
    auto find = [lister, cwd]() {
      return lister ? lister(cwd) : std::vector<SkillListing>{};
    };
    std::vector<SkillListing> skills = co_await zelvo_common::run_blocking(std::move(find));
    if (skills.empty()) {
      console.out << console.out_paint("No skills available.", output::kYellow) << '\n';
    } else {
      const std::size_t width = context.terminal_width ? context.terminal_width() : 80;
      // The table ends with its own line break, so none is added here, unlike in the empty case.
      console.out << skills_table(std::move(skills), width);
    }
    console.out.flush();
    co_return CliResult{};
  }

  boost::asio::awaitable<CliResult> use_skills(const std::vector<std::string>& names) {
    pt::accumulate_message(session.messages, pt::with_text(pt::new_user_message(), use_skills_text(names)));
    auto turn = co_await run_turn();
    co_return turn;
  }
};

// False for two inputs: a user message carries the saver into process_user_message, and a retry
// does nothing at all. The remaining inputs have the history written before their command runs.
bool saves_history_first(const InputResult& input) {
  return !std::holds_alternative<input::UserMessage>(input) && !std::holds_alternative<input::Retry>(input);
}

// --- the skills table ----------------------------------------------------------------------------

// The text cut into pieces of at most `width` display columns, at spaces where it can be.
std::vector<std::string> wrap_cell(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  // A zero width would leave no room for any character, so it is treated as one column.
  if (width == 0) width = 1;
  std::string line;
  std::size_t line_width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = zelvo_common::decode_char_at(text, i);
    const std::string_view piece = text.substr(i, decoded.size);
    const std::size_t w = std::max<std::size_t>(zelvo_common::display_width(piece), 1);
    if (line_width + w > width) {
      // On overflow the line is cut at its last space and the part after it opens the next line.
      // With width 6, "red green" overflows at the first "e" of "green" while the line is "red
      // gr": "red" is stored, "gr" carries over, and the result is "red", "green". Without a space
      // the full line is stored as it is, which splits the word.
      const auto space = line.rfind(' ');
      if (space != std::string::npos && space > 0) {
        std::string rest = line.substr(space + 1);
        line.resize(space);
        lines.push_back(std::move(line));
        line = std::move(rest);
        line_width = zelvo_common::display_width(line);
      } else {
        lines.push_back(std::move(line));
        line.clear();
        line_width = 0;
      }
    }
    i += decoded.size;
    // Spaces at the start of a piece are dropped. With width 3, "red green" overflows on the space
    // itself, which is then skipped, giving "red", "gre", "en".
    if (line.empty() && piece == " ") continue;
    line.append(piece);
    line_width += w;
  }
  // The last line is stored even when empty, so an empty text still yields one piece.
  lines.push_back(std::move(line));
  return lines;
}

// Pads by display columns rather than bytes, so cells with multi-byte characters line up. Text
// already at or over the width is returned unchanged, never cut.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t w = zelvo_common::display_width(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace

// Quotes each name and separates them with commas, so the names a and b become "a", "b". The names
// are inserted as they are, without escaping.
std::string use_skills_text(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "\"" : ", \"") + name + "\"";
  return "Use the load_skill tool to load the following skills: " + joined + ".";
}

std::string skills_table(std::vector<SkillListing> skills, std::size_t width) {
  // The stable sort keeps skills of the same name in the order they were passed in, and each of
  // them gets its own row.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillListing& a, const SkillListing& b) { return a.name < b.name; });
  std::vector<std::array<std::string, 3>> rows;
  rows.push_back({"Skill", "Location", "Description"});
  for (auto& skill : skills) {
    // The builtin flag is tested first, so a skill with both flags set is shown as built-in.
    std::string location = skill.builtin ? "built-in" : skill.project ? "project" : "global";
    rows.push_back({skill.name, std::move(location), skill.description});
  }
  std::array<std::size_t, 3> widths{};
  for (const auto& row : rows)
    for (std::size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], zelvo_common::display_width(row[c]));
  // Borders and padding take 3 columns per cell and one more; the widest column gives way first.
  constexpr std::size_t kFrame = 10;
  // Takes one column at a time from the widest cell. Widths 10, 8 and 60 need 78 + 10 = 88
  // columns; for a width of 80 the third drops to 52 and the others stay. On a tie the leftmost
  // column shrinks first.
  while (widths[0] + widths[1] + widths[2] + kFrame > width) {
    auto widest = std::max_element(widths.begin(), widths.end());
    // Once the widest column is down to 1 nothing more can go, so the table is at least 3 + 10 =
    // 13 columns wide, even if the width asked for is smaller.
    if (*widest <= 1) break;
    --*widest;
  }
  // Adds 2 to each width for the space on either side of a cell. Widths 5, 8 and 11 give a line of
  // 1 + 8 + 11 + 14 = 34 characters, which matches 24 + kFrame.
  auto rule = [&widths](char fill) {
    std::string line = "+";
    for (const auto w : widths) line += std::string(w + 2, fill) + "+";
    return line + "\n";
  };
  // The tallest wrapped cell sets the row's height; cells with fewer lines are filled with blanks
  // so that the borders stay straight.
  auto row_lines = [&widths](const std::array<std::string, 3>& row) {
    std::array<std::vector<std::string>, 3> cells;
    std::size_t height = 1;
    for (std::size_t c = 0; c < 3; ++c) {
      cells[c] = wrap_cell(row[c], widths[c]);
      height = std::max(height, cells[c].size());
    }
    std::string out;
    for (std::size_t l = 0; l < height; ++l) {
      out += "|";
      for (std::size_t c = 0; c < 3; ++c) out += " " + padded(l < cells[c].size() ? cells[c][l] : "", widths[c]) + " |";
      out += "\n";
    }
    return out;
  };
  std::string table = rule('-') + row_lines(rows[0]) + rule('=');
  for (std::size_t r = 1; r < rows.size(); ++r) table += row_lines(rows[r]) + rule('-');
  return table;
}

std::vector<config::ExtensionConfig> builtin_extension_configs(std::string_view text) {
  std::vector<config::ExtensionConfig> configs;
  const auto& registry = config::PlatformExtensionRegistry::global();
  // For "a, b" the first round takes "a" and moves to offset 2, where " b" is trimmed to "b". An
  // empty text gives one configuration with an empty name, and so does the piece after a trailing
  // comma, where the offset equals the text's size and substr is still valid.
  std::size_t at = 0;
  while (true) {
    const auto comma = text.find(',', at);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    std::string name(zelvo_common::trim_whitespace(text.substr(at, end - at)));
    if (registry.contains(name)) {
      config::ExtensionConfig::Platform platform;
      platform.name = name;
      platform.description = name;
      configs.emplace_back(std::move(platform));
    } else {
      config::ExtensionConfig::Builtin builtin;
      builtin.name = name;
      builtin.description = name;
      configs.emplace_back(std::move(builtin));
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return configs;
}

boost::asio::awaitable<CliResult> add_extensions(CliSession& session, std::vector<config::ExtensionConfig> extensions,
                                                 const output::Console& console) {
  // Waits for extension loading itself, so it does not depend on a caller having done so;
  // handle_input has when it calls this.
  auto waited = co_await await_extension_loading(session, true, console);
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  const auto manager = session.agent->extension_manager();
  for (auto& extension : extensions) {
    auto added = co_await manager->save_extension_state(session.session_id, std::move(extension));
    if (!added) co_return std::unexpected(CliError("Failed to start extension: " + added.error().display()));
  }
  {
    // Cached prompts may no longer match the extensions now enabled. The lock has its own block
    // and no co_await inside it, so it is not held across a suspension.
    std::unique_lock lock(session.completion_cache->lock);
    session.completion_cache->cache.prompts.clear();
    session.completion_cache->cache.prompt_info.clear();
  }
  co_return CliResult{};
}

boost::asio::awaitable<CliResult> handle_input(CliSession& session, InputResult input, const InputContext& context) {
  const output::Console console = context.console ? *context.console : output::process_console();
  config::Config& settings = context.config ? *context.config : config::Config::global();
  // Refused before the wait for extensions and before any history is saved.
  if (std::holds_alternative<input::Exit>(input))
    co_return std::unexpected(CliError("Exit is handled in the main loop"));

  auto waited = co_await await_extension_loading(session, true, console);
  if (!waited) co_return std::unexpected(std::move(waited.error()));

  // The input is a by-value parameter held in this coroutine's frame, so the branches below can
  // move its fields out, and use_skills can take its names by reference while it is awaited.
  Handler handler{session, context, console, settings};
  if (saves_history_first(input)) handler.save_history();

  if (auto* message = std::get_if<input::UserMessage>(&input)) {
    auto turn = co_await process_user_message(session, std::move(message->text), handler.history_saver(), console);
    co_return turn;
  }
  if (std::holds_alternative<input::Retry>(input)) co_return CliResult{};
  if (std::holds_alternative<input::ToggleTheme>(input)) {
    output::this_thread_output_settings().cycle_theme(console);
    co_return CliResult{};
  }
  if (auto* theme = std::get_if<input::SelectTheme>(&input)) {
    output::this_thread_output_settings().select_theme(theme->theme, console);
    co_return CliResult{};
  }
  if (std::holds_alternative<input::ToggleFullToolOutput>(input)) {
    output::this_thread_output_settings().toggle_full_tool_output(console);
    co_return CliResult{};
  }
  if (auto* mode = std::get_if<input::GoToMode>(&input)) {
    auto done = co_await handler.mode(std::move(mode->mode));
    co_return done;
  }
  if (std::holds_alternative<input::Clear>(input)) {
    auto done = co_await handler.clear();
    co_return done;
  }
  if (std::holds_alternative<input::NewSession>(input)) {
    auto done = co_await start_new_session(session, console, context.refresh_completions);
    co_return done;
  }
  if (std::holds_alternative<input::Compact>(input)) {
    auto done = co_await handler.compact();
    co_return done;
  }
  if (auto* extension = std::get_if<input::AddExtension>(&input)) {
    auto done = co_await handler.add_extension(std::move(extension->text));
    co_return done;
  }
  if (auto* builtin = std::get_if<input::AddBuiltin>(&input)) {
    auto done = co_await handler.add_builtin(std::move(builtin->names));
    co_return done;
  }
  if (auto* edit = std::get_if<input::EditPrompt>(&input)) {
    auto done = co_await handler.edit(std::move(edit->text));
    co_return done;
  }
  if (std::holds_alternative<input::ListSkills>(input)) {
    auto done = co_await handler.list_skills();
    co_return done;
  }
  if (auto* skills = std::get_if<input::UseSkills>(&input)) {
    auto done = co_await handler.use_skills(skills->names);
    co_return done;
  }
  if (auto* model = std::get_if<input::SwitchModel>(&input)) {
    auto done = co_await switch_model(session, std::move(model->provider), std::move(model->model), console, settings,
                                      context.refresh_completions);
    co_return done;
  }
  if (auto* prompts = std::get_if<input::ListPrompts>(&input)) {
    auto done = co_await list_prompts_command(session, std::move(prompts->extension), console);
    co_return done;
  }
  if (auto* prompt = std::get_if<input::PromptCommand>(&input)) {
    auto done = co_await prompt_command(session, std::move(prompt->options), console);
    co_return done;
  }
  // An alternative that no branch above matches counts as success, so the loop reads the next
  // line.
  co_return CliResult{};
}

}  // namespace zelvo_cli
