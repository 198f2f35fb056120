/*
 * Reads a complete reply by replaying it through the streaming parser. The reply is checked and
 * split into one or two chunks, each chunk becomes a "data:" line, and a closing [DONE] line ends
 * the sequence. The stream reader then collects these lines into one message, whose id is finally
 * set from the reply itself. A malformed reply or a reader error comes back as error text.
 */
#include "zelvo-provider-types/formats/openai_response.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "zelvo-provider-types/formats/openai_stream.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"
#include "zelvo-provider-types/message_stream.hpp"

namespace zelvo_provider_types::chat {

namespace {

using Json = nlohmann::ordered_json;

// The reply as the chunks a stream would have brought: its message without the tool calls, then
// the tool calls (numbered by their place when the reply does not number them) with the finish
// reason. A stream never carries text and the start of tool calls in one chunk.
std::expected<std::vector<Json>, std::string> reply_as_chunks(const Json& reply) {
  if (!reply.is_object()) return std::unexpected(std::string("chat completion is not a JSON object"));
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    return std::unexpected(std::string("chat completion has no choices"));
  }
  const Json& choice = choices->front();
  const auto message = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || message == choice.end() || !message->is_object()) {
    return std::unexpected(std::string("chat completion choice has no message object"));
  }
  Json delta = *message;
  std::optional<Json> calls;
  if (auto found = delta.find("tool_calls"); found != delta.end()) {
    if (found->is_array() && !found->empty()) {
      calls = std::move(*found);
      for (std::size_t i = 0; i < calls->size(); ++i) {
        Json& call = (*calls)[i];
        // Numbers already in the reply are kept; two unnumbered calls get 0 and 1.
        if (call.is_object() && !call.contains("index")) call["index"] = i;
      }
    }
    // Also drops a null or empty "tool_calls", which leaves a single chunk that carries the finish
    // reason.
    delta.erase("tool_calls");
  }
  const auto reason = choice.find("finish_reason");
  auto chunk_of = [&](Json chunk_delta, bool last) {
    Json chunk = Json::object();
    for (const char* key : {"id", "model", "created"}) {
      if (auto value = reply.find(key); value != reply.end()) chunk[key] = *value;
    }
    Json streamed = Json::object();
    streamed["index"] = 0;
    streamed["delta"] = std::move(chunk_delta);
    if (last && reason != choice.end()) streamed["finish_reason"] = *reason;
    chunk["choices"] = Json::array({std::move(streamed)});
    return chunk;
  };
  std::vector<Json> chunks;
  chunks.push_back(chunk_of(std::move(delta), !calls));
  if (calls) chunks.push_back(chunk_of(Json{{"tool_calls", std::move(*calls)}}, true));
  return chunks;
}

}  // namespace

// The coroutine holds only a reference to the reply and reads it again after the co_await, so the
// caller must keep it alive until completion.
boost::asio::awaitable<std::expected<Message, std::string>> response_to_message_openai(const Json& reply) {
  auto chunks = reply_as_chunks(reply);
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  std::vector<LineItem> lines;
  for (const auto& chunk : *chunks) {
    // Compact output escapes newlines, so each chunk stays on one line; invalid UTF-8 is replaced
    // instead of making dump throw.
    lines.emplace_back("data: " + chunk.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  lines.emplace_back("data: [DONE]");
  auto collected = co_await collect_stream(parse_openai_stream(line_stream_of(std::move(lines))));
  if (!collected) co_return std::unexpected(collected.error().to_string());
  Message message = std::move(collected->message);
  const auto id = reply.find("id");
  // Overwrites whatever id the collected message has; a missing or non-string id leaves none.
  message.id = id != reply.end() && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
  co_return message;
}

}  // namespace zelvo_provider_types::chat
