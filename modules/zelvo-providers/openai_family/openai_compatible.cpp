/*
 * Runs one chat-completions turn against a configured endpoint. stream builds the JSON body, and
 * send_body logs it, posts it under the retry policy and turns the response into a message stream.
 * The streaming flag takes effect twice, when the body is built and when the response is read, so
 * a body handed straight to send_body must agree with it. Model listing and credential renewal use
 * the same client but leave the request log alone.
 */
#include "zelvo-providers/openai_family/openai_compatible.hpp"

#include <optional>
#include <utility>

#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/provider_retry.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo-providers/openai_family/reply_stream.hpp"

namespace zelvo_providers {

namespace pt = zelvo_provider_types;
using pt::MessageStreamPtr;
using pt::ProviderError;
using pt::ProviderResult;

ProviderResult<MessageStreamPtr> OpenAiCompatibleProvider::stream(const pt::ModelConfig& model,
                                                                  std::string_view system_prompt,
                                                                  std::span<const pt::Message> messages,
                                                                  std::span<const pt::mcp::Tool> tools) const {
  auto body = pt::chat::create_openai_request(model, system_prompt, messages, tools, pt::ImageFormat::OpenAi,
                                              supports_streaming_);
  if (!body) co_return std::unexpected(ProviderError::request_failed("Failed to create request: " + body.error()));
  auto sent = co_await send_body(model, *body);
  co_return sent;
}

ProviderResult<MessageStreamPtr> OpenAiCompatibleProvider::send_body(const pt::ModelConfig& model,
                                                                     const nlohmann::ordered_json& body) const {
  // The entry is opened before the first attempt, so all retries share it, and a failure here ends
  // the turn before anything is posted.
  auto opened = co_await pt::request_log_write_request(model, body);
  if (!opened) co_return std::unexpected(provider_error_from_conversion(std::move(opened.error())));
  std::optional<RequestLogWriter> log = std::move(*opened);

  const std::string path = chat_path();
  // with_retry may run this more than once, so it borrows path and body instead of consuming them;
  // both outlive the await below.
  auto attempt = [this, &path, &body]() -> ProviderResult<ProviderResponse> {
    auto sent = co_await api_post(api_client_, path, body);
    if (!sent) co_return std::unexpected(sent.error().to_provider_error());
    auto judged = co_await handle_status(std::move(*sent));
    co_return judged;
  };
  auto response = co_await pt::with_retry(*this, attempt);
  if (!response) {
    (void)request_log_write_error(log, response.error());
    co_return std::unexpected(std::move(response.error()));
  }
  // On success the log entry moves on with the response, because its response lines are written
  // while the reply is read.
  if (supports_streaming_) co_return into_message_stream(std::move(*response), std::move(log));
  auto reply = co_await complete_chat_reply(std::move(*response), model, std::move(log));
  co_return reply;
}

ProviderResult<std::vector<std::string>> OpenAiCompatibleProvider::fetch_supported_models() const {
  auto models = co_await fetch_openai_compatible_models(api_client_);
  co_return models;
}

ProviderResult<void> OpenAiCompatibleProvider::refresh_credentials() const {
  if (!std::holds_alternative<ApiAuth::Provider>(api_client_.auth().value)) {
    co_return std::unexpected(ProviderError::authentication("credential refresh not supported"));
  }
  auto refreshed = co_await zelvo_providers::refresh_credentials(api_client_);
  // Whatever went wrong in the renewal, the caller sees an authentication error that keeps only
  // the display text.
  if (!refreshed) co_return std::unexpected(ProviderError::authentication(refreshed.error().display()));
  co_return std::expected<void, ProviderError>();
}

}  // namespace zelvo_providers
