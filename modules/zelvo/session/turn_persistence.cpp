/*
 * Stores a batch of writes to one session as a unit and then announces what was stored. Missing
 * ids and usage costs are first filled into the caller's batch in place, then the session-row
 * change of each write is worked out, and only then does the transaction open and apply the writes
 * in order. Events are sent after the transaction has succeeded, so listeners do not hear of a
 * batch that failed. The row changes form a list parallel to the writes, matched by index.
 */
#include "zelvo/session/turn_persistence.hpp"

#include <span>
#include <utility>

#include "zelvo-common/uuid.hpp"
#include "zelvo-context-management/conversation_estimate.hpp"
#include "zelvo/session/compaction.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/message_replacement.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_rows.hpp"
#include "zelvo/session/session_update.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace zelvo::session {

namespace {

using zelvo_provider_types::Message;

// An id that is already set is kept. Ids are given before anything is stored, so the stored
// message and the events sent later carry the same one.
void give_id(Message& message) {
  if (!message.id) message.id = "msg_" + zelvo_common::new_uuid_v4();
}

// Pass 1: every message the batch carries gets an id when it has none.
void assign_ids(std::vector<SessionWrite>& writes) {
  for (auto& write : writes) {
    // MessageWrite is itself a variant inside the SessionWrite variant, hence the two levels of
    // get_if here and in the later passes.
    if (auto* m = std::get_if<MessageWrite>(&write)) {
      if (auto* append = std::get_if<AppendMessage>(m)) give_id(append->message);
      if (auto* insert = std::get_if<InsertMessage>(m)) give_id(insert->message);
      if (auto* replace = std::get_if<ReplaceConversation>(m)) {
        for (auto& message : replace->messages) give_id(message);
      }
    } else if (auto* compaction = std::get_if<CompactionWrite>(&write)) {
      for (auto& message : compaction->messages) give_id(message);
    }
  }
}

// The cost goes into the report itself, so the ledger, the reply's metadata and the usage event
// all work from the same priced report.
void resolve_cost(const Session& session, InferenceUsage& report, const PricingLookup& pricing) {
  auto resolved = resolve_usage_cost(session.provider_name, report, pricing);
  report.cost = resolved.cost;
  report.cost_source = resolved.source;
}

// The reply a usage report paid for: the last appended assistant message of the batch that
// carries no error.
Message* reply_for_usage(std::vector<SessionWrite>& writes) {
  // The whole batch is searched from its end, so a report may stand before or after its reply.
  // With assistant A, user U and then assistant B carrying an error, the search passes over B and
  // U and returns A.
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    auto* m = std::get_if<MessageWrite>(&*it);
    auto* append = m != nullptr ? std::get_if<AppendMessage>(m) : nullptr;
    if (append == nullptr) continue;
    if (append->message.role == zelvo_provider_types::Role::Assistant &&
        !zelvo_provider_types::message_error_kind(append->message)) {
      return &append->message;
    }
  }
  return nullptr;
}

// Pass 2: costs of every report, and the usage of each call attached to its reply.
void price_and_attach(const Session& session, std::vector<SessionWrite>& writes, const PricingLookup& pricing) {
  for (auto& write : writes) {
    // A compaction's own usage is priced but attached to no message.
    if (auto* compaction = std::get_if<CompactionWrite>(&write); compaction != nullptr && compaction->usage) {
      resolve_cost(session, *compaction->usage, pricing);
    }
  }
  for (auto& write : writes) {
    auto* usage = std::get_if<UsageWrite>(&write);
    if (usage == nullptr) continue;
    resolve_cost(session, usage->usage, pricing);
    // The pointer leads into the batch, so the usage set here is stored with the message and later
    // decides whether its usage event is sent. A report without a matching reply stays unattached
    // but still reaches the ledger.
    if (Message* reply = reply_for_usage(writes)) reply->metadata.usage = message_usage_of(usage->usage, false);
  }
}

// The messages whose token estimate becomes the session's latest-call counts once the write is
// stored: the new history of a replacement or a compaction.
const std::vector<Message>* recounted_messages(const SessionWrite& write) {
  // The result points into the write and is valid only while the batch is left in place; null
  // means that no recount is due.
  if (const auto* m = std::get_if<MessageWrite>(&write)) {
    if (const auto* replace = std::get_if<ReplaceConversation>(m)) return &replace->messages;
  }
  if (const auto* compaction = std::get_if<CompactionWrite>(&write)) return &compaction->messages;
  return nullptr;
}

// The change of the session row that a write brings besides its own rows (the usage recount of a
// new history, the recipe), made before the transaction opens: counting tokens is no work to do
// under the write lock. None for the other writes.
boost::asio::awaitable<StoreResult<std::optional<SessionUpdateStatement>>> session_row_change(
    const std::shared_ptr<SessionStore>& store, const std::string& session_id, const SessionWrite& write) {
  // Starts without any change; a write that sets nothing below ends up with no statement to run.
  auto update = new_session_update(store, session_id);
  if (const auto* messages = recounted_messages(write)) {
    auto usage = co_await zelvo_context_management::conversation_token_usage(std::span<const Message>(*messages));
    if (!usage) co_return std::unexpected(StoreError::invalid(std::move(usage.error())));
    update = session_update_usage(std::move(update), *usage);
  } else if (const auto* recipe = std::get_if<RecipeWrite>(&write)) {
    update = session_update_recipe(std::move(update), recipe->recipe);
  }
  co_return session_update_statement(update);
}

// Pass 3, one write, inside the batch's transaction.
StoreResult<void> store_write(const sql::Transaction& tx, const Session& session, const SessionWrite& write,
                              const std::optional<SessionUpdateStatement>& session_row) {
  const auto update_session_row = [&]() -> StoreResult<void> {
    // No prepared statement means that the row needs no change, which counts as success.
    if (!session_row) return {};
    return blocking::run_session_update(tx, *session_row, session.id);
  };
  if (const auto* m = std::get_if<MessageWrite>(&write)) {
    if (const auto* append = std::get_if<AppendMessage>(m)) return blocking::add_message(tx, session.id, append->message);
    if (const auto* replace = std::get_if<ReplaceConversation>(m)) {
      if (auto replaced = blocking::replace_messages(tx, session.id, replace->messages); !replaced) return replaced;
      return update_session_row();
    }
    if (const auto* merge = std::get_if<MergeToolRequestMeta>(m)) {
      return blocking::update_recent_message_content(tx, session.id, merge->tool_request_id, merge->meta);
    }
    if (const auto* save = std::get_if<SaveOperationState>(m)) {
      return blocking::update_message_metadata(tx, session.id, save->message_id,
                                               save_operation_state(save->operation, save->key, save->value));
    }
    // The row is inserted through the transaction's own connection, so it is part of the same
    // transaction. This call reports an SQL-layer error, which is wrapped to match the other
    // branches.
    if (const auto* insert = std::get_if<InsertMessage>(m)) {
      if (auto r = insert_message_row(tx.connection(), session.id, insert->message, insert->message.created); !r)
        return std::unexpected(StoreError::from(std::move(r.error())));
      return {};
    }
    // The last alternative is taken without a test, and std::get throws on any other; a new kind
    // of message write needs its own branch above this line.
    const auto& visibility = std::get<SetVisibility>(*m);
    return blocking::update_message_metadata(tx, session.id, visibility.message_id,
                                             set_visibility(visibility.user_visible, visibility.agent_visible));
  }
  if (const auto* compaction = std::get_if<CompactionWrite>(&write)) {
    if (compaction->usage) {
      // The last argument is true for a compaction's usage and false for the plain report at the
      // end of this function.
      auto recorded = blocking::record_usage_ledger(tx, session.id, session.schedule_id, *compaction->usage, true);
      if (!recorded) return recorded;
    }
    auto upserted = blocking::upsert_compacted_conversation(tx, session.id, compaction->messages);
    if (!upserted) return upserted;
    return update_session_row();
  }
  if (std::holds_alternative<RecipeWrite>(write)) return update_session_row();
  if (const auto* state = std::get_if<ExtensionStateWrite>(&write)) {
    return blocking::set_extension_value(tx, session.id, state->name, state->version, state->value);
  }
  // What remains must be a usage report, so a new kind of SessionWrite has to be handled before
  // this line.
  return blocking::record_usage_ledger(tx, session.id, session.schedule_id, std::get<UsageWrite>(write).usage, false);
}

// One matching item is enough; an action required for any other reason does not count.
bool asks_for_tool_confirmation(const Message& message) {
  for (const auto& item : message.content) {
    const auto* action = std::get_if<zelvo_provider_types::ActionRequired>(&item);
    if (action != nullptr && std::holds_alternative<zelvo_provider_types::ToolConfirmationData>(action->data)) {
      return true;
    }
  }
  return false;
}

// The messages appended after write `index`, up to the next write that replaces the history.
void append_following(const std::vector<SessionWrite>& writes, std::size_t index, Conversation& out) {
  // For the writes replace, append b, usage, append c, compaction, append d, index 0 adds b and c
  // and stops at the compaction, while index 4 adds only d.
  for (std::size_t i = index + 1; i < writes.size(); ++i) {
    if (std::holds_alternative<CompactionWrite>(writes[i])) return;
    const auto* m = std::get_if<MessageWrite>(&writes[i]);
    if (m == nullptr) continue;
    if (std::holds_alternative<ReplaceConversation>(*m)) return;
    if (const auto* append = std::get_if<AppendMessage>(m)) out.push_back(append->message);
  }
}

// Pass 4: the events that follow from what was stored.
void send_events(const std::vector<SessionWrite>& writes, const AgentEventSender& events) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& write = writes[i];
    if (const auto* m = std::get_if<MessageWrite>(&write)) {
      if (const auto* append = std::get_if<AppendMessage>(m)) {
        const Message& message = append->message;
        // Other appended messages cause no message event here.
        if (asks_for_tool_confirmation(message)) events.send(MessageEvent{message});
        // The usage event needs both an attached usage and some content left after adjacent texts
        // are merged, so an empty reply sends none.
        if (message.metadata.usage && !zelvo_provider_types::merge_adjacent_text(message).content.empty()) {
          events.send(MessageUsageEvent{message.id, *message.metadata.usage});
        }
      } else if (const auto* replace = std::get_if<ReplaceConversation>(m)) {
        // A copy, because the batch still belongs to the caller. The later appends are added so
        // that a listener that swaps its history for this one does not lose them.
        Conversation history = replace->messages;
        append_following(writes, i, history);
        events.send(HistoryReplacedEvent{std::move(history)});
      }
    } else if (const auto* compaction = std::get_if<CompactionWrite>(&write)) {
      Conversation history = compaction->messages;
      append_following(writes, i, history);
      events.send(HistoryReplacedEvent{std::move(history)});
    } else if (const auto* usage = std::get_if<UsageWrite>(&write)) {
      // Only separate usage reports are announced this way; a compaction's usage is recorded in
      // the ledger without such an event.
      events.send(UsageUpdateEvent{usage->usage});
    }
  }
}

}  // namespace

// The arguments are taken by reference and used after suspension points, so the caller must keep
// them alive, and leave the batch alone, until the coroutine has finished.
boost::asio::awaitable<StoreResult<void>> persist_turn_messages(const std::shared_ptr<SessionStore>& store,
                                                                const Session& session,
                                                                std::vector<SessionWrite>& writes,
                                                                const AgentEventSender& events,
                                                                const PricingLookup& pricing) {
  // An empty batch succeeds without opening a transaction.
  if (writes.empty()) co_return StoreResult<void>{};
  assign_ids(writes);
  price_and_attach(session, writes, pricing);
  std::vector<std::optional<SessionUpdateStatement>> session_rows;
  session_rows.reserve(writes.size());
  for (const auto& write : writes) {
    auto change = co_await session_row_change(store, session.id, write);
    // A failure here comes before the transaction, so nothing is stored, though the ids and costs
    // already filled in stay in the caller's batch.
    if (!change) co_return std::unexpected(std::move(change.error()));
    session_rows.push_back(std::move(*change));
  }
  // One transaction: a step is stored whole or not at all, and no other writer comes between
  // its writes.
  auto stored = co_await store_in_transaction(*store, [&](const sql::Transaction& tx) -> StoreResult<void> {
    for (std::size_t i = 0; i < writes.size(); ++i) {
      // The first failure ends the work, and the writes after it are not tried.
      if (auto written = store_write(tx, session, writes[i], session_rows[i]); !written) return written;
    }
    return {};
  });
  if (!stored) co_return stored;
  send_events(writes, events);
  co_return StoreResult<void>{};
}

}  // namespace zelvo::session
