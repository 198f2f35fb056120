/*
 * Offers stored sessions in a terminal prompt and turns the answer back into a session id.
 * Summaries from the store become a map from label to id; the prompt shows the labels, and the one
 * it returns is looked up in that map. The coroutine waits first for the store and then for the
 * prompt, so both references must outlive it.
 */
#include "zelvo-cli/commands/session_picker.hpp"

#include <map>
#include <utility>
#include <vector>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/commands/session_routines.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo_cli {

boost::asio::awaitable<std::expected<std::string, CliError>> prompt_session_selection(
    zelvo::session::SessionStore& store, platform::TerminalPrompts& prompts) {
  std::vector<zelvo::session::SessionType> types{zelvo::session::SessionType::User,
                                                 zelvo::session::SessionType::Scheduled};
  auto sessions = co_await zelvo::session::list_session_summaries(store, std::move(types));
  if (!sessions) co_return std::unexpected(store_failure(std::move(sessions.error())));
  if (sessions->empty()) co_return std::unexpected(CliError("No sessions found"));

  // Labels hold the id, so each names one session.
  std::map<std::string, std::string> id_by_label;
  for (const auto& session : *sessions) id_by_label.emplace(session_picker_label(session), session.id);
  std::vector<platform::PromptItem> items;
  items.reserve(id_by_label.size() + 1);
  for (const auto& [label, id] : id_by_label) items.push_back({label, label, ""});
  // Added after the map's items so that it comes last. Labels begin with a date, so none can equal
  // this value.
  items.push_back({std::string(kCancelValue), "Cancel", ""});

  auto* asked = &prompts;
  auto ask = [asked, items = std::move(items)]() mutable {
    // The items are moved out, so this closure is good for one call.
    return asked->select(std::string(kSessionPickerTitle), std::move(items));
  };
  auto chosen = co_await zelvo_common::run_blocking(std::move(ask));
  if (!chosen) co_return std::unexpected(CliError(std::move(chosen.error())));
  // Tested before the lookup: the map has no "cancel" key, so a cancelled prompt would otherwise
  // be reported as "Invalid selection".
  if (*chosen == kCancelValue) co_return std::unexpected(CliError("No session selected"));
  const auto found = id_by_label.find(*chosen);
  if (found == id_by_label.end()) co_return std::unexpected(CliError("Invalid selection"));
  co_return found->second;
}

}  // namespace zelvo_cli
