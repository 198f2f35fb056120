// The lease's questions that are not tool calls: the client of one named extension, the prompts
// of its extensions and one rendered prompt, and their resource lists. Nothing is cached: every
// call asks the extensions afresh.

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelvo-common/join_all.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::agents {

using Json = nlohmann::ordered_json;
using zelvo_common::CancellationToken;
using zelvo_mcp::McpRequestError;
using zelvo_mcp::McpResult;

namespace {

const std::shared_ptr<spdlog::logger>& lease_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::extension_manager::lease");
  return logger;
}

// Tells an absent value from a JSON null: the first gives "None", the second "Some(null)".
std::string option_debug(const std::optional<Json>& value) {
  return value ? "Some(" + value->dump() + ")" : std::string("None");
}

// A client failure as diagnostics show it: its kind and its fields.
std::string client_error_debug(const McpRequestError& error) {
  // One overload for each kind of failure. std::visit must be able to handle every alternative, so
  // a kind added to the variant without a matching overload stops this from compiling.
  struct Visitor {
    std::string operator()(const McpRequestError::ServerError& e) const {
      // Doubled braces are fmt's escape for a single one; the branches that join strings with +
      // write single braces instead.
      return fmt::format("McpError(ErrorData {{ code: {}, message: {}, data: {} }})", e.error.code,
                         zelvo_common::debug_quoted(e.error.message), option_debug(e.error.data));
    }
    std::string operator()(const McpRequestError::TransportSend& e) const {
      return "TransportSend(" + zelvo_common::debug_quoted(e.message) + ")";
    }
    std::string operator()(const McpRequestError::TransportClosed&) const { return "TransportClosed"; }
    std::string operator()(const McpRequestError::UnexpectedResponse&) const { return "UnexpectedResponse"; }
    std::string operator()(const McpRequestError::SubscriptionLagged& e) const {
      return fmt::format("Lagged({})", e.count);
    }
    std::string operator()(const McpRequestError::Cancelled& e) const {
      return e.reason ? "Cancelled { reason: Some(" + zelvo_common::debug_quoted(*e.reason) + ") }"
                      : std::string("Cancelled { reason: None }");
    }
    std::string operator()(const McpRequestError::TimedOut& e) const {
      return "Timeout { timeout: " + zelvo_mcp::iso8601_duration(e.timeout) + " }";
    }
    std::string operator()(const McpRequestError::InputRoundsExhausted& e) const {
      // With 8 rounds this reads: InputRoundsExhausted { max: 8 }.
      return fmt::format("InputRoundsExhausted {{ max: {} }}", e.rounds);
    }
  };
  return std::visit(Visitor{}, error.value());
}

std::string lease_error_debug(const mcp::ErrorData& error) {
  return fmt::format("ErrorData {{ code: {}, message: {}, data: {} }}", error.code,
                     zelvo_common::debug_quoted(error.message), option_debug(error.data));
}

// Quotes the name as the caller wrote it, not the key derived from it.
mcp::ErrorData not_valid(std::string_view name) {
  return zelvo_mcp::make_error(zelvo_mcp::kInvalidParams, "Extension " + std::string(name) + " is not valid");
}

// Holds the lease by plain pointer. That works because list_prompts awaits all its requests before
// it returns, so the lease must only outlive that call. The name is taken by value and lives in
// the coroutine frame.
boost::asio::awaitable<McpResult<std::vector<zelvo_mcp::Prompt>>> prompts_of(const ExtensionLease* lease,
                                                                             std::string name,
                                                                             CancellationToken cancel) {
  auto prompts = co_await lease->list_extension_prompts(std::move(name), std::move(cancel));
  co_return prompts;
}

// The counterpart of prompts_of for list_resources, with the same demand on the lease's lifetime.
boost::asio::awaitable<McpResult<std::vector<mcp::Content>>> resources_of(const ExtensionLease* lease, std::string name,
                                                                          CancellationToken cancel) {
  auto resources = co_await lease->list_extension_resources(std::move(name), std::move(cancel));
  co_return resources;
}

}  // namespace

// Starts only the matching slot, unlike running_extensions, which waits for all of them. The
// search ends at the first slot with the key, even when its start failed.
boost::asio::awaitable<RunningExtensionPtr> ExtensionLease::find_running_extension(std::string_view name) const {
  const auto key = config::name_to_key(name);
  for (const auto& slot : extensions_) {
    if (slot->key() != key) continue;
    auto running = co_await slot->running_client();
    co_return running;
  }
  co_return nullptr;
}

boost::asio::awaitable<McpResult<std::shared_ptr<zelvo_mcp::ExtensionClient>>> ExtensionLease::get_extension_client(
    std::string_view name) const {
  const auto running = co_await find_running_extension(name);
  // An unknown name and a failed start give the same error, so callers cannot tell them apart.
  if (!running) co_return std::unexpected(not_valid(name));
  co_return running->client;
}

// Goes through list_extension_prompts for each running extension, so every request looks its
// extension up again by name. The requests hold copies of one cancellation token, and cancelling
// it reaches all of them.
boost::asio::awaitable<ExtensionLease::PromptMap> ExtensionLease::list_prompts(CancellationToken cancel) const {
  const auto running = co_await running_extensions();
  std::vector<boost::asio::awaitable<McpResult<std::vector<zelvo_mcp::Prompt>>>> requests;
  requests.reserve(running.size());
  for (const auto& extension : running) requests.push_back(prompts_of(this, extension->name, cancel));
  auto results = co_await zelvo_common::join_all(std::move(requests));

  PromptMap prompts;
  for (std::size_t i = 0; i < running.size(); ++i) {
    // Results are matched to extensions by position. A failure is logged and costs only that
    // extension's entry, so the map may be smaller than the number of running extensions.
    if (!results[i]) {
      lease_log()->debug("failed to list prompts error={}", lease_error_debug(results[i].error()));
      continue;
    }
    // If two extensions carry the same name, the later one's prompts replace the earlier one's.
    prompts.insert_or_assign(running[i]->name, std::move(*results[i]));
  }
  co_return prompts;
}

boost::asio::awaitable<McpResult<std::vector<zelvo_mcp::Prompt>>> ExtensionLease::list_extension_prompts(
    std::string name, CancellationToken cancel) const {
  auto client = co_await get_extension_client(name);
  // A failed look-up is passed on with its own code, kInvalidParams, whereas a failed request
  // below becomes kInternalError with the client's error in the message.
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The empty second argument asks from the start of the list; no further page is requested
  // afterwards.
  auto listed = co_await (*client)->list_prompts(session_id_, std::nullopt, std::move(cancel));
  if (!listed)
    co_return std::unexpected(zelvo_mcp::make_error(
        zelvo_mcp::kInternalError, "Unable to list prompts for " + name + ", " + client_error_debug(listed.error())));
  co_return std::move(listed->prompts);
}

boost::asio::awaitable<AgentResult<zelvo_mcp::GetPromptResult>> ExtensionLease::get_prompt(
    std::string extension, std::string prompt, Json arguments, CancellationToken cancel) const {
  auto client = co_await get_extension_client(extension);
  // AgentError is given only the message here, so the look-up's error code is lost at this point.
  if (!client) co_return std::unexpected(AgentError{std::move(client.error().message)});
  auto got = co_await (*client)->get_prompt(session_id_, std::move(prompt), std::move(arguments), std::move(cancel));
  if (!got) co_return std::unexpected(AgentError{"Failed to get prompt: " + got.error().display()});
  co_return std::move(*got);
}

boost::asio::awaitable<McpResult<std::vector<mcp::Content>>> ExtensionLease::list_resources(
    std::optional<std::string> name, CancellationToken cancel) const {
  if (name) {
    auto one = co_await list_extension_resources(std::move(*name), std::move(cancel));
    co_return one;
  }
  const auto running = co_await running_extensions();
  std::vector<boost::asio::awaitable<McpResult<std::vector<mcp::Content>>>> requests;
  // Extensions without resources are not asked, so there may be fewer requests than running
  // extensions. Results are therefore not paired with extensions by position; each text names its
  // extension itself.
  for (const auto& extension : running)
    if (extension->has_resources()) requests.push_back(resources_of(this, extension->name, cancel));
  auto results = co_await zelvo_common::join_all(std::move(requests));

  std::vector<mcp::Content> out;
  for (auto& result : results) {
    // One extension's failure is logged and the others still count. Even if all of them fail, the
    // caller gets an empty list and not an error.
    if (!result) {
      lease_log()->warn("failed to list resources error={}", lease_error_debug(result.error()));
      continue;
    }
    for (auto& item : *result) out.push_back(std::move(item));
  }
  co_return out;
}

// Does not check has_resources, so an extension asked for by name is queried whatever it
// announced.
boost::asio::awaitable<McpResult<std::vector<mcp::Content>>> ExtensionLease::list_extension_resources(
    std::string name, CancellationToken cancel) const {
  auto client = co_await get_extension_client(name);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto listed = co_await (*client)->list_resources(session_id_, std::nullopt, std::move(cancel));
  if (!listed)
    co_return std::unexpected(zelvo_mcp::make_error(
        zelvo_mcp::kInternalError, "Unable to list resources for " + name + ", " + client_error_debug(listed.error())));
  std::string text;
  // Puts the line break before every line but the first, so the text has none at its end. For
  // "files" with resources a and b, the lines begin "files - a, uri: (" and "files - b, uri: (".
  for (std::size_t i = 0; i < listed->resources.size(); ++i) {
    const auto& resource = listed->resources[i];
    if (i) text += '\n';
    text.append(name).append(" - ").append(resource.name).append(", uri: (").append(resource.uri).append(")");
  }
  std::vector<mcp::Content> out;
  // Added even when there are no resources, so a successful answer always holds exactly one item,
  // possibly with empty text.
  out.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  co_return out;
}

}  // namespace zelvo::agents
