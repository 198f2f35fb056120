/*
 * Supplies the session helpers that the chat loop builds on: record access, provider switching,
 * collecting the extensions' background start, and the notices about it. `await_extension_loading`
 * takes the task out of the session, waits for it and prints what failed. The notices go to
 * standard error and are flushed at once, which keeps them out of the standard output.
 */
#include "zelvo-cli/session/cli_session.hpp"

#include <ostream>
#include <utility>

#include "zelvo/session/messages.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

boost::asio::awaitable<std::expected<zelvo::session::Session, CliError>> load_session_record(const CliSession& session) {
  auto record = co_await zelvo::session::get_session(*session.agent->store, session.session_id, false);
  if (!record) co_return std::unexpected(CliError(record.error().display()));
  co_return std::move(*record);
}

boost::asio::awaitable<agents::ServiceResult<agents::ProviderHandle>> set_session_provider(
    agents::AgentServices& services, std::string session_id, std::string provider_name, pt::ModelConfig model_config) {
  auto record = co_await zelvo::session::get_session(*services.store, std::move(session_id), false);
  if (!record) co_return std::unexpected(agents::AgentError(record.error()));
  record->provider_name = std::move(provider_name);
  record->model_config = std::move(model_config);
  // Has to follow the two assignments, since the update works from the record it is handed.
  auto provider = co_await agents::provider_manager_update(*services.provider_manager, *record);
  co_return provider;
}

ExtensionLoading extension_loading_failed(std::exception_ptr failure) {
  std::string text = "unknown failure";
  try {
    // Rethrowing is the way to get at the exception behind the pointer, which must not be null.
    // Anything not derived from `std::exception` keeps the text "unknown failure".
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
  }
  return std::unexpected(CliError("Extension loading task failed: " + text));
}

boost::asio::awaitable<CliResult> await_extension_loading(CliSession& session, bool show_progress,
                                                          const output::Console& console) {
  if (!session.extension_loading) co_return CliResult{};
  // Moving out of the optional leaves it engaged, so the reset is needed as well. Both come before
  // the first suspension, so a second call made during the wait finds no task and returns at once.
  auto task = std::move(*session.extension_loading);
  session.extension_loading.reset();
  // Read before the wait, because afterwards the task is finished in every case.
  const bool was_running = !task.finished();
  if (was_running && show_progress) print_waiting_for_extensions(console);
  auto loaded = co_await task.wait();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  print_extension_failures(console, *loaded);
  // The ready line closes an earlier notice: it appears if this call had to wait or the loading
  // line was shown before. A task that had quietly finished prints none.
  if (show_progress && (was_running || session.loading_notice_shown)) print_extensions_ready(console);
  session.loading_notice_shown = false;
  co_return CliResult{};
}

std::vector<pt::Message> visible_messages_merged(const std::vector<pt::Message>& messages) {
  std::vector<pt::Message> out;
  for (const auto& message : messages) {
    if (!message.metadata.user_visible) continue;
    // Works on a copy, so the session's own messages keep their separate text parts. The emptiness
    // test follows the merge because merging may leave nothing to show.
    auto copy = pt::merge_adjacent_text(message);
    if (!copy.content.empty()) out.push_back(std::move(copy));
  }
  return out;
}

void print_loading_extensions(const output::Console& console) {
  console.err << console.err_paint("⏳ loading extensions in background...", output::kDim) << '\n';
  console.err.flush();
}

void print_waiting_for_extensions(const output::Console& console) {
  console.err << console.err_paint("⏳ waiting for extensions to finish loading...", output::kDim) << '\n';
  console.err.flush();
}

void print_extensions_ready(const output::Console& console) {
  console.err << console.err_paint("✓ extensions ready", output::kGreen) << '\n';
  console.err.flush();
}

void print_extension_failures(const output::Console& console, const std::vector<ExtensionStartFailure>& failures) {
  for (const auto& failure : failures) {
    console.err << console.err_paint("  ⚠ Failed to start extension '" + failure.name + "' (" + failure.error +
                                         "), continuing without it",
                                     output::kYellow)
                << '\n';
    console.err << console.err_paint("    Hint: ask Pelloran to help debug the '" + failure.name + "' extension",
                                     output::kDim)
                << '\n';
  }
  console.err.flush();
}

}  // namespace zelvo_cli
