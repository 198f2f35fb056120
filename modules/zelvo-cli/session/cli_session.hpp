#pragma once

// The terminal session object that the interactive loop and the headless run drive: the agent
// services, the stored session it works on, the terminal's copy of the conversation, the
// completion data of the line editor, the output settings, and the background work that session
// building started (the extensions' start, the completion data's first fill).

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/completion/completion_cache.hpp"
#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-common/spawned_task.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo_cli {

struct ExtensionStartFailure {
  std::string name;
  std::string error;
  bool operator==(const ExtensionStartFailure&) const = default;
};

// The background start of a session's extensions: the ones that failed, or why the start itself
// failed.
using ExtensionLoading = std::expected<std::vector<ExtensionStartFailure>, CliError>;
using ExtensionLoadingTask = zelvo_common::SpawnedTask<ExtensionLoading>;
using CompletionTask = zelvo_common::SpawnedTask<bool>;

struct CliSession {
  std::shared_ptr<zelvo::agents::AgentServices> agent;
  std::string session_id;
  std::vector<zelvo_provider_types::Message> messages;
  std::shared_ptr<SharedCompletionCache> completion_cache = std::make_shared<SharedCompletionCache>();
  bool debug = false;
  std::optional<std::string> schedule_id;
  std::optional<std::uint32_t> max_turns;
  std::optional<EditMode> edit_mode;
  std::string output_format = "text";
  bool interactive = false;
  bool show_stats = false;
  std::optional<ExtensionLoadingTask> extension_loading;
  std::optional<CompletionTask> completion_task;
  bool loading_notice_shown = false;
};

// The stored record of the session, without its messages.
boost::asio::awaitable<std::expected<zelvo::session::Session, CliError>> load_session_record(const CliSession& session);

// Reads the session record, points it at `provider_name` with `model_config` (in memory only;
// nothing is written) and has the agent services install that provider for the session. The
// provider, or the error of the read or of the creation.
boost::asio::awaitable<zelvo::agents::ServiceResult<zelvo::agents::ProviderHandle>> set_session_provider(
    zelvo::agents::AgentServices& services, std::string session_id, std::string provider_name,
    zelvo_provider_types::ModelConfig model_config);

// The error of a background extension start that ended with an exception.
ExtensionLoading extension_loading_failed(std::exception_ptr failure);

// Waits for the background extension start once (a no-op when there is none): its failures are
// printed; with `show_progress`, a waiting line while it still runs and a ready line after it.
boost::asio::awaitable<CliResult> await_extension_loading(CliSession& session, bool show_progress,
                                                          const output::Console& console);

// The messages the user sees, each as its display copy; copies left without content are dropped.
std::vector<zelvo_provider_types::Message> visible_messages_merged(const std::vector<zelvo_provider_types::Message>& messages);

// The lines about the extensions' background start, on standard error.
void print_loading_extensions(const output::Console& console);
void print_waiting_for_extensions(const output::Console& console);
void print_extensions_ready(const output::Console& console);
void print_extension_failures(const output::Console& console, const std::vector<ExtensionStartFailure>& failures);

}  // namespace zelvo_cli
