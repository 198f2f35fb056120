/*
 * Turns stored messages back into the session updates a client would get from a live conversation.
 * The starting index is chosen first, moved back to the opening of a turn when only a tail is
 * wanted, and from there one Replay object sends the messages in order. It remembers the tool
 * requests it passes, so that a later response can be described with the help of its request. Each
 * update is awaited before the next, and the first failed send ends the replay. The starting index
 * is also the result, being the number of messages left out.
 */
#include "zelvo/acp/server/load_session/replay.hpp"

#include <map>
#include <string>
#include <utility>
#include <variant>

#include "zelvo-acp/protocol_codec.hpp"
#include "zelvo/acp/server/custom_dispatch/session_notifications.hpp"
#include "zelvo/acp/server/message_updates.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/label_tasks.hpp"
#include "zelvo/acp/server/tool_calls/enrichment/tool_result_fields.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;
namespace pt = zelvo_provider_types;

// The role alone is not enough, because tool responses are also stored in user messages. Starting
// at one of those would show the client a result whose call it never received. A user message
// without content counts as an opening.
bool opens_turn(const pt::Message& message) {
  if (message.role != pt::Role::User) return false;
  for (const auto& item : message.content) {
    if (std::holds_alternative<pt::ToolResponse>(item)) return false;
  }
  return true;
}

// Only the audience of an item's annotations goes to the client.
std::optional<zelvo_acp::Annotations> replayed_annotations(const std::optional<pt::mcp::Annotations>& annotations) {
  // Without an audience the whole annotation is dropped, while an audience that is present but
  // empty is still sent as an empty list.
  if (!annotations || !annotations->audience) return std::nullopt;
  std::vector<zelvo_acp::Role> audience;
  audience.reserve(annotations->audience->size());
  for (const auto role : *annotations->audience) {
    audience.push_back(role == pt::Role::User ? zelvo_acp::Role::User : zelvo_acp::Role::Assistant);
  }
  zelvo_acp::Annotations out;
  out.audience = std::move(audience);
  return out;
}

zelvo_acp::ContentBlock text_block(std::string text, std::optional<zelvo_acp::Annotations> annotations = std::nullopt) {
  return zelvo_acp::TextContent{.annotations = std::move(annotations), .text = std::move(text), .meta = std::nullopt};
}

// The chunk kind a text, image or error item of the message's role becomes.
zelvo_acp::SessionUpdate role_chunk(const pt::Message& message, zelvo_acp::ContentBlock content) {
  auto chunk = content_chunk_for_message(message, std::move(content));
  if (message.role == pt::Role::User) return zelvo_acp::user_message_chunk(std::move(chunk));
  return zelvo_acp::agent_message_chunk(std::move(chunk));
}

// A replayed tool response: the fields the live turn gives it, from its result and the replayed
// request of the same id when there is one, and the tool's own update metadata (else an empty
// object, which the message record then joins).
zelvo_acp::ToolCallUpdate replayed_tool_result(const pt::ToolResponse& response, const pt::ToolRequest* request) {
  zelvo_acp::ToolCallUpdate update;
  update.tool_call_id = response.id;
  apply_tool_result_fields(update, tool_result_update_fields(response.tool_result, request));
  // Set in both cases, since update_for dereferences it without a check.
  update.meta = tool_update_meta(response.tool_result).value_or(Json::object());
  return update;
}

// Tool calls carry the chain summary under "zelvo" of their `_meta`, which must then be an object.
void add_chain_summary(zelvo_acp::ToolCall& call, const ToolChainSummary& summary) {
  if (!call.meta || !call.meta->is_object()) call.meta = Json::object();
  Json& zelvo = (*call.meta)["zelvo"];
  if (!zelvo.is_object()) zelvo = Json::object();
  Json entry = tool_chain_summary_meta(summary);
  // Copied key by key so that other entries already under "zelvo" survive; only a key of the same
  // name is overwritten.
  for (auto& [key, value] : entry.items()) zelvo[key] = std::move(value);
}

// One object has to serve the whole replay, oldest message first. With a new one for each message
// the stored requests would be lost, and a response would be described without its call.
class Replay {
 public:
  Replay(zelvo_jsonrpc::ConnectionContext connection, std::string session_id, bool custom_notifications,
         bool label_enrichment)
      : connection_(std::move(connection)),
        session_id_(std::move(session_id)),
        custom_notifications_(custom_notifications),
        label_enrichment_(label_enrichment) {}

  boost::asio::awaitable<AcpResult<void>> message(const pt::Message& message) {
    for (const auto& item : message.content) {
      auto update = update_for(message, item);
      // An item kind with no form in the replay is passed over, and the rest of the message still
      // goes out.
      if (!update) continue;
      auto sent = co_await send(std::move(*update));
      if (!sent) co_return sent;
    }
    // Sent after the message's items, so that the usage refers to a message the client has already
    // received, and only to clients that take custom notifications.
    if (custom_notifications_ && message.metadata.usage) {
      ZelvoSessionNotification usage{session_id_, MessageUsageUpdate{message.id, *message.metadata.usage}};
      auto sent = co_await send_zelvo_session_update(connection_, std::move(usage));
      if (!sent) co_return sent;
    }
    co_return AcpResult<void>{};
  }

 private:
  std::optional<zelvo_acp::SessionUpdate> update_for(const pt::Message& message, const pt::MessageContent& item) {
    if (const auto* text = std::get_if<pt::TextContent>(&item)) {
      return role_chunk(message, text_block(text->text, replayed_annotations(text->annotations)));
    }
    if (const auto* image = std::get_if<pt::ImageContent>(&item)) {
      zelvo_acp::ImageContent block{.annotations = replayed_annotations(image->annotations),
                                    .data = image->data,
                                    .mime_type = image->mime_type,
                                    .uri = std::nullopt,
                                    .meta = std::nullopt};
      return role_chunk(message, std::move(block));
    }
    if (const auto* error = std::get_if<pt::ErrorContent>(&item)) return role_chunk(message, text_block(error->message));
    if (const auto* thinking = std::get_if<pt::ThinkingContent>(&item)) {
      return zelvo_acp::agent_thought_chunk(content_chunk_for_message(message, text_block(thinking->thinking)));
    }
    if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
      // Stored before the call is sent. If an id occurs twice, the later request replaces the
      // earlier one, so a response is matched with the nearest request before it.
      requests_.insert_or_assign(request->id, *request);
      auto call = tool_call_for_request(*request, message, label_enrichment_);
      if (label_enrichment_) {
        if (auto summary = tool_chain_summary_of(*request)) add_chain_summary(call, *summary);
      }
      return zelvo_acp::SessionUpdate(std::move(call));
    }
    if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
      auto known = requests_.find(response->id);
      // The pointer is null when no request with this id was replayed, and the fields then come
      // from the result alone. It points into the map and is used only during this call.
      auto update = replayed_tool_result(*response, known == requests_.end() ? nullptr : &known->second);
      add_message_meta(*update.meta, message, message.metadata.steer);
      return zelvo_acp::SessionUpdate(std::move(update));
    }
    return std::nullopt;
  }

  boost::asio::awaitable<AcpResult<void>> send(zelvo_acp::SessionUpdate update) {
    zelvo_acp::SessionNotification notification{session_id_, std::move(update), std::nullopt};
    auto params = zelvo_acp::encode(notification);
    auto sent = co_await connection_.notify(std::string(zelvo_acp::method::kSessionUpdate), std::move(params));
    if (!sent) co_return std::unexpected(send_failed(sent.error()));
    co_return AcpResult<void>{};
  }

  zelvo_jsonrpc::ConnectionContext connection_;
  std::string session_id_;
  bool custom_notifications_;
  bool label_enrichment_;
  // The replayed requests by id, for the responses that follow them.
  std::map<std::string, pt::ToolRequest, std::less<>> requests_;
};

}  // namespace

// Gives a tail only for a whole number of zero or more: 10 yields 10, while -1, 2.5 and "10" yield
// none, as does a missing key. None means a full replay, so a malformed value does not fail the
// load.
std::optional<std::uint64_t> replay_tail_of(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto found = meta->find("replayTail");
  if (found == meta->end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A JSON number can also be held as a signed integer, so 10 stored that way is accepted once it
  // is known not to be negative; the cast then keeps its value.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// Treats the tail as a minimum, extended back to the opening of a turn. With 10 messages and a
// tail of 4 the search begins at index 6; if messages 5 and 6 open no turn but 4 does, the result
// is 4 and six messages are replayed.
std::size_t replay_start(std::span<const pt::Message> messages, std::optional<std::uint64_t> replay_tail) {
  const std::size_t n = messages.size();
  // Zero asks for everything, as does a tail covering the whole conversation. The last test also
  // keeps the subtraction below from wrapping around.
  if (!replay_tail || *replay_tail == 0 || *replay_tail >= n) return 0;
  // The index is compared and then lowered, so the one added here is taken off before the first
  // look, index 0 is still examined, and the unsigned value is not used after it wraps.
  for (std::size_t i = n - static_cast<std::size_t>(*replay_tail) + 1; i-- > 0;) {
    if (opens_turn(messages[i])) return i;
  }
  // No message at or before the wanted start opens a turn, so the replay goes back to the very
  // first.
  return 0;
}

boost::asio::awaitable<AcpResult<std::uint64_t>> replay_conversation(zelvo_jsonrpc::ConnectionContext connection,
                                                                     const session::Session& session,
                                                                     bool custom_notifications, bool label_enrichment,
                                                                     std::optional<std::uint64_t> replay_tail) {
  static const session::Conversation kNoMessages;
  // Both choices are constant objects that outlive the loop, so the reference binds without
  // copying the conversation. The session is held by reference across each send, and the caller
  // must keep it unchanged until the replay is done.
  const auto& messages = session.conversation ? *session.conversation : kNoMessages;
  const std::size_t start = replay_start(messages, replay_tail);
  Replay replay(std::move(connection), session.id, custom_notifications, label_enrichment);
  for (std::size_t i = start; i < messages.size(); ++i) {
    auto sent = co_await replay.message(messages[i]);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return static_cast<std::uint64_t>(start);
}

}  // namespace zelvo::acp
