#pragma once

// The request log: one small JSON-lines file per model call in the `logs` folder of the state
// directory, so that the user and the diagnostics can see what was sent to a model service and
// what came back. A provider opens an entry with the request body before it sends, adds one
// response or error line, and drops the writer when the call is over; dropping it files the entry
// as "llm_request.0.jsonl" and moves the older ones back (the newest ten stay). No operation waits
// on the disk on the caller's thread: the file work runs on the blocking threads.
//
// Lines hold what the provider passes (model settings, request body, response data, usage, error
// text); request headers, and so keys and authorisation, are never written.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider_error.hpp"
#include "zelvo/config/request_log.hpp"

namespace zelvo_provider_types {

using zelvo::config::RequestLogWriter;

inline constexpr std::size_t kRequestLogKeep = 10;

// Installs the process-wide sink that keeps `keep` entries; until then the entry operations do
// nothing. A second installation fails with "request logger is already installed".
std::expected<void, std::string> install_request_log(std::size_t keep);

// The logging set-up's step: creates the logs directory and installs the sink with the keep count
// of ten, once per process (later calls return the first call's outcome).
std::expected<void, std::string> set_up_request_log();

// Opens an entry and writes its request line {"model_config": ..., "input": body}, on the
// blocking threads; none, at once, while no sink is installed. Fails with the text of a file or
// write failure. `model` and `input` are read until the call completes.
boost::asio::awaitable<std::expected<std::optional<RequestLogWriter>, std::string>> request_log_write_request(
    const ModelConfig& model, const nlohmann::ordered_json& input);

// {"data": data or null, "usage": usage or null}; nothing without a writer.
std::expected<void, std::string> request_log_write_response(std::optional<RequestLogWriter>& writer,
                                                            const std::optional<nlohmann::ordered_json>& data,
                                                            const std::optional<Usage>& usage);

// {"error": the error's display text}; nothing without a writer.
std::expected<void, std::string> request_log_write_error(std::optional<RequestLogWriter>& writer,
                                                         const ProviderError& error);
// {"error": text}, for a failure that is no ProviderError (a rejected request about to be sent
// again trimmed); nothing without a writer.
std::expected<void, std::string> request_log_write_error(std::optional<RequestLogWriter>& writer,
                                                         std::string_view text);

}  // namespace zelvo_provider_types
