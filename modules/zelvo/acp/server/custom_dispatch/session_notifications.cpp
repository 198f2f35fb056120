/*
 * Describes the notification's records as compile-time tables and writes them as JSON from those
 * tables. The `describe` overloads name the members and say which are required, and the matching
 * `write_json` overloads pass the record to the shared table writer. The update variant is written
 * by hand instead, so that its kind and the held record's members share one object. Sending first
 * converts the whole notification to JSON, then awaits the connection's notify.
 */
#include "zelvo/acp/server/custom_dispatch/session_notifications.hpp"

#include <array>
#include <utility>

#include "zelvo-common/record_table.hpp"

namespace zelvo::acp {

namespace {

using zelvo_common::Described;
namespace table = zelvo_common::table;

// Indexed by the variant's `index()`, so the order must follow the alternatives of
// `ZelvoSessionUpdate`: a `StatusMessageUpdate` has index 1 and gets "status_message". Swapping
// two entries here would still compile but label records with the wrong kind.
constexpr std::array<std::string_view, 4> kZelvoSessionUpdateKinds = {"usage_update", "status_message",
                                                                      "message_usage", "live_voice_interaction_ended"};
// The table receives these names without the enumerators, so they must stand in enumerator order:
// `Notice` is 0 and "notice", `Progress` is 1 and "progress".
constexpr std::array<std::string_view, 2> kStatusMessageTypes = {"notice", "progress"};
// Kept in the order of `LiveVoiceInteractionOutcome`, where `Stopped` is 0 and `Failed` is 1.
constexpr std::array<std::string_view, 2> kLiveVoiceOutcomes = {"stopped", "failed"};

// A message's usage as this notification writes it: like the message metadata's own form, except
// that `isCompaction` is always written.
constexpr auto kMessageUsageData = [] {
  using namespace zelvo_common::table;
  using U = zelvo_provider_types::MessageUsage;
  return record<U>("struct MessageUsageData", optional("inputTokens", &U::input_tokens),
                   optional("outputTokens", &U::output_tokens), optional("totalTokens", &U::total_tokens),
                   optional("cacheReadTokens", &U::cache_read_tokens),
                   optional("cacheWriteTokens", &U::cache_write_tokens), optional("cost", &U::cost),
                   optional("costSource", &U::cost_source), optional("elapsedMs", &U::elapsed_ms),
                   optional("timeToFirstTokenMs", &U::time_to_first_token_ms),
                   defaulted("isCompaction", &U::is_compaction));
}();

// Gives the usage table the form of a plain writer function, as `write_with` needs below. The
// table is passed explicitly because it is a local constant and not the one a `describe` overload
// returns.
void write_message_usage_data(zelvo_common::JsonWriter& w, const zelvo_provider_types::MessageUsage& usage) {
  table::detail::write_table(kMessageUsageData, w, usage);
}

}  // namespace

// The unnamed `Described` argument is a tag: its type selects the table, and no record is needed
// to get it.
constexpr auto describe(Described<SessionUsageUpdate>) {
  using namespace zelvo_common::table;
  using U = SessionUsageUpdate;
  return record<U>("struct SessionUsageUpdate", required("used", &U::used), required("contextLimit", &U::context_limit),
                   required("accumulatedInputTokens", &U::accumulated_input_tokens),
                   required("accumulatedOutputTokens", &U::accumulated_output_tokens),
                   optional("accumulatedCost", &U::accumulated_cost));
}

constexpr auto describe(Described<StatusMessageType>) {
  return table::enumeration<StatusMessageType>(kStatusMessageTypes);
}

constexpr auto describe(Described<StatusMessage>) {
  using namespace zelvo_common::table;
  return record<StatusMessage>("struct StatusMessage", required("type", &StatusMessage::type),
                               required("message", &StatusMessage::message));
}

// The type and text sit one level down, under "status", so they do not mix with the
// "sessionUpdate" member that the variant's writer puts in the same object.
constexpr auto describe(Described<StatusMessageUpdate>) {
  using namespace zelvo_common::table;
  return record<StatusMessageUpdate>("struct StatusMessageUpdate", required("status", &StatusMessageUpdate::status));
}

// Replaces the writer of the usage member alone. Without `write_with` the usage would take its
// message metadata form, which does not always write `isCompaction`.
constexpr auto describe(Described<MessageUsageUpdate>) {
  using namespace zelvo_common::table;
  using U = MessageUsageUpdate;
  return record<U>("struct MessageUsageUpdate", optional("messageId", &U::message_id),
                   required("usage", &U::usage).write_with(write_message_usage_data));
}

constexpr auto describe(Described<LiveVoiceInteractionOutcome>) {
  return table::enumeration<LiveVoiceInteractionOutcome>(kLiveVoiceOutcomes);
}

constexpr auto describe(Described<LiveVoiceInteractionEndedUpdate>) {
  using namespace zelvo_common::table;
  using U = LiveVoiceInteractionEndedUpdate;
  return record<U>("struct LiveVoiceInteractionEndedUpdate", required("interactionId", &U::interaction_id),
                   required("outcome", &U::outcome));
}

constexpr auto describe(Described<ZelvoSessionNotification>) {
  using namespace zelvo_common::table;
  using N = ZelvoSessionNotification;
  return record<N>("struct ZelvoSessionNotification", required("sessionId", &N::session_id),
                   required("update", &N::update));
}

void write_json(zelvo_common::JsonWriter& w, const SessionUsageUpdate& v) { zelvo_common::write_described(w, v); }
void write_json(zelvo_common::JsonWriter& w, const StatusMessage& v) { zelvo_common::write_described(w, v); }
void write_json(zelvo_common::JsonWriter& w, const StatusMessageUpdate& v) { zelvo_common::write_described(w, v); }
void write_json(zelvo_common::JsonWriter& w, const MessageUsageUpdate& v) { zelvo_common::write_described(w, v); }
void write_json(zelvo_common::JsonWriter& w, const LiveVoiceInteractionEndedUpdate& v) {
  zelvo_common::write_described(w, v);
}

// Opens the object itself and adds only the record's members, since writing the record whole would
// nest a second object. A notice "Ready" becomes
// {"sessionUpdate":"status_message","status":{"type":"notice","message":"Ready"}}. The variant
// must hold a value, because its index picks the name.
void write_json(zelvo_common::JsonWriter& w, const ZelvoSessionUpdate& v) {
  w.begin_object();
  w.member("sessionUpdate", kZelvoSessionUpdateKinds[v.index()]);
  std::visit([&](const auto& update) { zelvo_common::write_described_members(w, update); }, v);
  w.end_object();
}

void write_json(zelvo_common::JsonWriter& w, const ZelvoSessionNotification& v) { zelvo_common::write_described(w, v); }

boost::asio::awaitable<AcpResult<void>> send_zelvo_session_update(zelvo_jsonrpc::ConnectionContext connection,
                                                                  ZelvoSessionNotification notification) {
  auto params = zelvo_common::to_json_value(notification);
  std::string method(kZelvoSessionUpdateMethod);
  auto sent = co_await connection.notify(std::move(method), std::move(params));
  // A failed send is returned for the caller to judge; nothing is retried here.
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  co_return AcpResult<void>{};
}

}  // namespace zelvo::acp
