/*
 * Starts an interactive chat from a new, resumed or forked session. The identifier is checked and
 * resolved first; a fork and an edit then write to the store, and only after that is the
 * CliSession built, because the builder is given the session's id and not its messages. A failure
 * in any of these steps returns early. Once the chat loop has returned, its end metrics are
 * recorded whether it succeeded or failed.
 */
#include "zelvo-cli/commands/session_start.hpp"

#include <chrono>
#include <ostream>
#include <sstream>
#include <utility>

#include "zelvo-cli/cli/session_identifier.hpp"
#include "zelvo-cli/cli/usage_events.hpp"
#include "zelvo-cli/session/chat_loop.hpp"
#include "zelvo-cli/session/editor/prompt_editor.hpp"
#include "zelvo-cli/session/output/message_render.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {

namespace session = zelvo::session;

namespace {

// Keeps only the display text; unlike store_failure, it passes no separate list of causes.
CliError store_error(const session::StoreError& error) { return CliError(error.display()); }

}  // namespace

// Copies a session in three steps: a new one is created from the basic fields, one update carries
// the remaining settings, and the conversation follows. Both strings are taken by reference, so
// the caller must keep them alive until the coroutine finishes.
boost::asio::awaitable<std::expected<std::string, CliError>> fork_session(std::shared_ptr<session::SessionStore> store,
                                                                          const std::string& source_id,
                                                                          const std::string& name) {
  auto source = co_await session::get_session(*store, source_id, true);
  if (!source) co_return std::unexpected(store_error(source.error()));
  auto created = co_await session::create_session(*store, source->working_dir, name, source->session_type,
                                                  source->zelvo_mode);
  if (!created) co_return std::unexpected(store_error(created.error()));
  const std::string new_id = created->id;

  // Each call below takes the update and hands it back, so its result must be assigned again or
  // the change is lost. apply_session_update then submits them together.
  auto update = session::new_session_update(store, new_id);
  update = session::session_update_extension_data(std::move(update), source->extension_data);
  update = session::session_update_schedule_id(std::move(update), source->schedule_id);
  update = session::session_update_recipe(std::move(update), source->recipe);
  update = session::session_update_user_recipe_values(std::move(update), source->user_recipe_values);
  // Project, provider and model are set only when the source has them; the last two are
  // dereferenced, so they need the check. The other fields are passed on as they are, even when
  // empty.
  if (source->project_id) update = session::session_update_project_id(std::move(update), source->project_id);
  if (source->provider_name) update = session::session_update_provider_name(std::move(update), *source->provider_name);
  if (source->model_config) update = session::session_update_model_config(std::move(update), *source->model_config);
  update = session::session_update_zelvo_mode(std::move(update), source->zelvo_mode);
  update = session::session_update_system_prompt_override(std::move(update), source->system_prompt_override);
  update = session::session_update_system_prompt_extras(std::move(update), source->system_prompt_extras);
  update = session::session_update_container_id(
      std::move(update), source->container ? std::optional<std::string>(source->container->id) : std::nullopt);
  auto applied = co_await session::apply_session_update(std::move(update));
  if (!applied) co_return std::unexpected(store_error(applied.error()));

  // A source without a conversation leaves the new session without one too.
  if (source->conversation) {
    auto copied = co_await session::replace_conversation(*store, new_id, *source->conversation);
    if (!copied) co_return std::unexpected(store_error(copied.error()));
  }
  // Confirms that the new session can be loaded before its id is given out; the contents are not
  // compared with the source.
  auto read_back = co_await session::get_session(*store, new_id, true);
  if (!read_back) co_return std::unexpected(store_error(read_back.error()));
  co_return new_id;
}

void show_session_history(const output::Console& console, const std::vector<zelvo_provider_types::Message>& messages,
                          bool debug) {
  // The count in the heading is of the messages returned here, not of `messages`. When none are
  // visible, not even the heading is printed.
  const auto visible = visible_messages_merged(messages);
  if (visible.empty()) return;
  // A long history goes out in a few large writes, not a write per line.
  std::ostringstream gathered;
  {
    // Lives in the inner block so that capturing has ended before the gathered text goes to the
    // real console.
    const output::OutputCapture capture(gathered);
    // Takes the paint settings of the real console, so colours come out as they would when writing
    // to it directly.
    const output::Console batched{gathered, console.err, console.out_paint, console.err_paint};
    batched.out << "\n  " << batched.out_paint("↻", output::kCyan) << ' '
                << batched.out_paint(std::to_string(visible.size()) + " messages restored", output::kDim) << "\n";
    for (const auto& message : visible) output::render_message(batched, message, debug);
    batched.out << "\n";
  }
  console.out << gathered.view();
  console.out.flush();
}

boost::asio::awaitable<CliResult> run_session_start(commands::Session start, const CommandContext& context) {
  const auto& console = context.console;
  // Taken before anything else, so the start time given to the end metrics also covers resolving,
  // forking and time spent in the editor.
  const auto began = std::chrono::steady_clock::now();
  // Fork wins when both flags are set: a start with fork and resume is logged as "forked".
  const std::string session_type = start.fork ? "forked" : (start.resume ? "resumed" : "new");
  log_usage_event("zelvo_cli::cli", "Session started",
                  {{"monotonic_counter.zelvo.session_starts", "1"},
                   {"session_type", session_type},
                   {"interactive", "true"}});
  // Must run while start.identifier still holds its value, as the resolve step moves it away. The
  // usage event is already logged, so a refused start is counted as well.
  if (auto refused = refuse_session_id_without_resume(start.identifier, start.resume, console))
    co_return std::unexpected(std::move(*refused));
  const auto mode = configured_zelvo_mode(context.config);
  auto resolved = co_await resolve_session_identifier(*context.store, std::move(start.identifier), start.resume, false,
                                                      mode);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // May hold no id even on success. Loading and forking are then skipped, and the builder is given
  // none.
  std::optional<std::string> session_id = std::move(*resolved);

  std::optional<session::Session> loaded;
  // A plain resume skips this read, since only editing and forking need the stored session here.
  if (session_id && (start.edit || start.fork)) {
    auto read = co_await session::get_session(*context.store, *session_id, true);
    if (!read) co_return std::unexpected(store_error(read.error()));
    loaded = std::move(*read);
  }
  if (start.fork && loaded) {
    auto forked = co_await fork_session(context.store, *session_id, loaded->name);
    if (!forked) co_return std::unexpected(std::move(forked.error()));
    // From here the id is the copy's, so an edit below changes the fork and leaves the source
    // untouched. `loaded` still holds the source's messages, which are the ones just copied.
    session_id = std::move(*forked);
  }
  if (start.edit) {
    if (!loaded || !loaded->conversation) co_return std::unexpected(CliError("session has no messages to edit"));
    // The editor holds the terminal and blocks until it exits: off the event loop's threads.
    auto edit = [messages = std::move(*loaded->conversation)]() mutable {
      return editor::edit_messages_as_yaml(std::move(messages));
    };
    auto edited = co_await zelvo_common::run_blocking(std::move(edit));
    if (!edited) co_return std::unexpected(std::move(edited.error()));
    // The id is certain to be set here, because `loaded` is filled only when there is one. Saving
    // before the build lets the session start from the edited messages.
    auto replaced = co_await session::replace_conversation(*context.store, *session_id, *edited);
    if (!replaced) co_return std::unexpected(store_error(replaced.error()));
  }

  SessionBuilderConfig setup;
  take_extension_options(setup, std::move(start.extension_options));
  setup.output_format = "text";
  setup.session_id = session_id;
  setup.provider = std::move(start.model_options.provider);
  setup.model = std::move(start.model_options.model);
  setup.additional_system_prompt = std::move(start.system);
  take_session_options(setup, start.session_options);
  setup.resume = start.resume;
  setup.fork = start.fork;
  setup.interactive = true;
  auto built = co_await build_cli_session(std::move(setup), context.builder());
  if (!built) co_return std::unexpected(std::move(built.error()));
  CliSession cli_session = std::move(*built);

  // Uses the built session's messages because `loaded` is empty on a plain resume and its
  // conversation has been moved out after an edit.
  if ((start.resume || start.fork) && start.history) show_session_history(console, cli_session.messages, cli_session.debug);
  auto result = co_await interactive(cli_session, std::nullopt, console);
  // Runs before the result is returned, so a chat that ended in an error is recorded too, with its
  // success flag false.
  co_await record_session_end_metrics(began, cli_session, session_type, result.has_value());
  co_return result;
}

}  // namespace zelvo_cli
