/*
 * Moves the chat loop from its stored session to a copy of it. start_new_session checks the
 * provider first, then copy_session writes the new record in separate store steps and hands back
 * just its id. The old session is read again, its end hook run and its services released, all
 * under the old id. Assigning cli.session_id is the turning point: before it this code leaves cli
 * unchanged, after it the steps work on the new id. Mode, extensions and completions follow, and a
 * rendered notice closes the run.
 */
#include "zelvo-cli/session/new_session.hpp"

#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zelvo-cli/session/output/banner.hpp"
#include "zelvo-cli/session/output/message_render.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/session_release.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;
namespace session = zelvo::session;

namespace {

constexpr std::string_view kNewSessionName = "CLI Session";

// The report of one extension that did not start.
void print_extension_failure(const output::Console& console, std::string_view name, std::string_view error) {
  const auto& paint = console.out_paint;
  // Same layout as extension_error_text in command_listings.cpp, so a change of wording here
  // belongs there too.
  console.out << "\n  " << paint("failed", output::kRed) << " to add extension " << paint(name, output::kRed) << "\n\n"
              << paint(error, output::kDim) << "\n\n";
  console.out.flush();
}

// The new stored session, made from the old one's record: created with its directory, type and
// mode, then given its settings and its enabled extensions. Each step is its own transaction; a
// failure leaves what the earlier ones wrote.
boost::asio::awaitable<std::expected<std::string, session::StoreError>> copy_session(
    const std::shared_ptr<session::SessionStore>& store, const std::string& old_id) {
  auto old = co_await session::get_session(*store, old_id, false);
  if (!old) co_return std::unexpected(std::move(old.error()));
  auto created = co_await session::create_session(*store, old->working_dir, std::string(kNewSessionName),
                                                  old->session_type, old->zelvo_mode);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string new_id = created->id;

  // The setters are plain calls that take the update and hand it back; the store is awaited once,
  // in apply_session_update.
  auto update = session::new_session_update(store, new_id);
  update = session::session_update_recipe(std::move(update), old->recipe);
  update = session::session_update_user_recipe_values(std::move(update), old->user_recipe_values);
  update = session::session_update_system_prompt_override(std::move(update), old->system_prompt_override);
  update = session::session_update_system_prompt_extras(std::move(update), old->system_prompt_extras);
  update = session::session_update_container_id(
      std::move(update), old->container ? std::optional<std::string>(old->container->id) : std::nullopt);
  // provider_name and model_config are dereferenced, so an absent value has to be skipped rather
  // than passed on as the optional fields above are.
  if (old->provider_name) update = session::session_update_provider_name(std::move(update), *old->provider_name);
  if (old->model_config) update = session::session_update_model_config(std::move(update), *old->model_config);
  if (old->project_id) update = session::session_update_project_id(std::move(update), old->project_id);
  auto applied = co_await session::apply_session_update(std::move(update));
  if (!applied) co_return std::unexpected(std::move(applied.error()));

  // Only the enabled-extensions entry is carried over; the other extension states start empty.
  const session::EnabledExtensionsState enabled{session::enabled_extensions_of(*old)};
  // The lambda holds enabled by reference, which works because enabled lives in this coroutine's
  // frame until the await below has finished. A serialisation error is wrapped as a store error so
  // that the steps fail with one type.
  const session::ExtensionDataChange store_enabled =
      [&enabled](session::ExtensionData& data) -> session::StoreResult<void> {
    auto written = enabled.to_extension_data(data);
    if (!written) return std::unexpected(session::StoreError::json(std::move(written.error())));
    return {};
  };
  auto stored = co_await session::store_update_extension_data(*store, new_id, store_enabled);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return new_id;
}

}  // namespace

// cli and console are taken by reference, so the caller must keep them alive until the returned
// awaitable has finished; refresh_completions is taken by value and lives in the coroutine's
// frame.
boost::asio::awaitable<CliResult> start_new_session(CliSession& cli, const output::Console& console,
                                                    CompletionRefresh refresh_completions) {
  agents::AgentServices& services = *cli.agent;
  const std::string old_id = cli.session_id;

  // Checked before anything is copied, so that a refusal leaves no unused session in the store.
  auto provider = co_await agents::ensure_session_provider(*services.provider_manager, old_id);
  if (!provider) co_return std::unexpected(CliError(provider.error().message));
  if ((*provider)->manages_own_context()) {
    output::render_cli_error(console, "Starting a new session is not supported for provider '" + (*provider)->name() +
                                          "' because it manages its own conversation context.");
    co_return CliResult{};
  }

  auto copied = co_await copy_session(services.store, old_id);
  if (!copied) {
    output::render_cli_error(console, "Failed to start a new session: " + copied.error().display());
    co_return CliResult{};
  }
  const std::string new_id = std::move(*copied);

  // copy_session returns just the id, so the record is read again to learn whether there were
  // extensions to restart. A failure here returns an error with the copy already stored and the
  // loop still on the old session.
  auto old_record = co_await session::get_session(*services.store, old_id, false);
  if (!old_record) co_return std::unexpected(CliError(old_record.error().display()));
  const bool had_extensions = !session::enabled_extensions_of(*old_record).empty();

  // Runs ahead of the release, while the old session's services are still held. hooks may be null,
  // and without a SessionEnd rule no context is built.
  if (const auto& hooks = services.plugin_hooks; hooks && hooks->has_rules(zelvo::hooks::HookEvent::SessionEnd)) {
    const auto ending = zelvo::hooks::HookContext::for_event(zelvo::hooks::HookEvent::SessionEnd, old_id);
    co_await hooks->run_hook_event(ending);
  }
  co_await agents::release_session_locked(services, old_id);

  // From here on the loop is on the new session, whatever fails later. The old session's
  // background extension start, if still pending, is of no use to the new one.
  cli.session_id = new_id;
  cli.messages.clear();
  cli.extension_loading.reset();
  cli.loading_notice_shown = false;

  auto new_record = co_await session::get_session(*services.store, new_id, false);
  if (!new_record) co_return std::unexpected(CliError(new_record.error().display()));
  // create_session was already given the mode; here it also goes through the provider manager,
  // read from the new record.
  auto mode = co_await agents::persist_zelvo_mode(*services.provider_manager, new_id, new_record->zelvo_mode);
  if (!mode) output::render_cli_error(console, "Failed to apply the current mode: " + mode.error().message);

  if (had_extensions) output::print_mode_line(console, "Restarting extensions for the new session...");
  const auto extensions = services.extension_manager();
  // Runs even when had_extensions is false, which affects only the line above. An error for the
  // whole load ends the call; a single extension's failure is printed and collected for the
  // closing notice.
  auto loaded = co_await extensions->load_session_extensions(new_id);
  if (!loaded) co_return std::unexpected(CliError(loaded.error().message));
  std::vector<std::string> failed;
  for (const auto& result : *loaded) {
    if (result.success) continue;
    print_extension_failure(console, result.name, result.error.value_or(std::string()));
    failed.push_back(result.name);
  }

  if (refresh_completions) {
    auto refreshed = co_await refresh_completions(cli);
    if (!refreshed) output::render_cli_error(console, "Failed to refresh completions: " + refreshed.error().message);
  }

  std::string text = "Started a new session · " + new_id + "\n";
  if (!failed.empty()) {
    text += "Continuing without these extensions: ";
    for (std::size_t i = 0; i < failed.size(); ++i) text += (i == 0 ? "" : ", ") + failed[i];
  }
  // The notice is rendered like an assistant message but is not added to cli.messages, so the new
  // conversation stays empty.
  const auto notice =
      pt::message_with_content(pt::new_assistant_message(), pt::text_item(pt::strip_unicode_tag_chars(text)));
  output::render_message(console, notice, cli.debug);
  co_return CliResult{};
}

}  // namespace zelvo_cli
