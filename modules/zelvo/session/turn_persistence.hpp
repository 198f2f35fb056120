#pragma once

// Everything an agent turn changes in its session reaches the database here, one batch of writes
// per step of the turn: new messages get ids, usage reports get their cost and the reply they
// paid for gets the usage, each write is stored with the statements of the operation that owns
// them, and only then go out the events that depend on stored state. The batch is one
// transaction, so a step is stored whole or not at all: a crash or a failing write between two
// writes of a step cannot leave, say, a tool request marked as waiting without the confirmation
// request that asks the user about it.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/agent_event.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace zelvo::session {

struct AppendMessage {
  zelvo_provider_types::Message message;
};
// Stored at the message's own creation time, so that it takes its place among the stored
// messages by time (after those of the same time) instead of at the end.
struct InsertMessage {
  zelvo_provider_types::Message message;
};
struct ReplaceConversation {
  std::vector<zelvo_provider_types::Message> messages;
};
// Merges `meta` into the `_meta` of the newest stored tool request with this id.
struct MergeToolRequestMeta {
  std::string tool_request_id;
  nlohmann::ordered_json meta;
};
struct SaveOperationState {
  std::string message_id;
  std::string operation;
  std::string key;
  nlohmann::ordered_json value;
};
struct SetVisibility {
  std::string message_id;
  bool user_visible = true;
  bool agent_visible = true;
};
using MessageWrite =
    std::variant<AppendMessage, ReplaceConversation, MergeToolRequestMeta, SaveOperationState, SetVisibility, InsertMessage>;

struct CompactionWrite {
  std::optional<InferenceUsage> usage;  // the model call that made the summary
  std::vector<zelvo_provider_types::Message> messages;
};
struct RecipeWrite {
  std::optional<recipe::Recipe> recipe;  // none clears the session's recipe
};
struct ExtensionStateWrite {
  std::string name;
  std::string version;
  nlohmann::ordered_json value;
};
struct UsageWrite {
  InferenceUsage usage;
};
using SessionWrite = std::variant<MessageWrite, CompactionWrite, RecipeWrite, ExtensionStateWrite, UsageWrite>;

// The write that appends `message`. Built in place rather than from a temporary MessageWrite:
// g++ 12 takes the moved-from temporary's other alternatives for uninitialised and warns.
inline SessionWrite append_message(zelvo_provider_types::Message message) {
  return SessionWrite(std::in_place_type<MessageWrite>, std::in_place_type<AppendMessage>, std::move(message));
}

// The write that stores `message` at its own creation time.
inline SessionWrite insert_message(zelvo_provider_types::Message message) {
  return SessionWrite(std::in_place_type<MessageWrite>, std::in_place_type<InsertMessage>, std::move(message));
}

// The write that sets both visibility flags of the stored message `message_id`.
inline SessionWrite set_message_visibility(std::string message_id, bool user_visible, bool agent_visible) {
  return SessionWrite(std::in_place_type<MessageWrite>, std::in_place_type<SetVisibility>,
                      SetVisibility{std::move(message_id), user_visible, agent_visible});
}

// Stores `writes` in order in one transaction (changing them in place: ids, costs, the reply's
// usage) and then sends the turn's events on `events`. The first failing write ends the call
// with its error: nothing of the batch is stored, the later writes are not tried, and no event
// is sent.
// `pricing` prices reports that carry no cost of their own. Borrows everything until the
// returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> persist_turn_messages(const std::shared_ptr<SessionStore>& store,
                                                                const Session& session,
                                                                std::vector<SessionWrite>& writes,
                                                                const AgentEventSender& events,
                                                                const PricingLookup& pricing);

}  // namespace zelvo::session
