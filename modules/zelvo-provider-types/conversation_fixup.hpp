#pragma once

// Repairs a conversation before it goes to a model, so that it obeys what model APIs enforce:
// every tool response answers an earlier request, no request stays unanswered, roles
// alternate, the conversation starts with the user and does not end with the assistant, and
// nothing is empty. Messages hidden from the model keep their place untouched.

#include <array>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_provider_types {

struct FixedConversation {
  std::vector<Message> messages;
  std::vector<std::string> notes;  // one per change, in the order made
};

FixedConversation fix_conversation(std::vector<Message> messages);

// Joins each message to the one before it when both are of one kind (assistant; user with a tool
// response; other user) and, unless `forced`, both have the same userVisible and turnContext
// flags: its content is appended and the rest of it dropped.
std::vector<Message> merge_consecutive_messages(std::vector<Message> messages, bool forced);

// What the repair would leave alone, told without copying or changing anything.
struct RepairScan {
  // fix_conversation and then merge_consecutive_messages(…, true) would give every message back
  // as it is: every message agent-visible and well-formed, every call answered once, kinds
  // alternating, neither end the assistant's.
  bool whole = false;
  // The lengths of the three longest prefixes that stay as they are whatever follows them, longest
  // first (0 where there are fewer): each needs no repair on its own, leaves no call open and
  // holds no signed thinking. See `joins_repaired_prefix`.
  std::array<std::size_t, 3> prefixes{};
};
// The scan may say no where the repair would change nothing (a conversation holding items the
// repair moves between kinds on its own rules, such as images or errors in assistant
// messages); the repair itself is then the answer.
// `accept`, when given, is asked of each message in turn; the scan treats the first message it
// refuses as one the repair would change.
RepairScan scan_for_repair(std::span<const Message> messages, bool (*accept)(const Message&) = nullptr);
bool needs_no_repair(std::span<const Message> messages);

// The same scan fed message by message, so that a conversation that grows at its end is scanned
// only where it grew: feeding the messages in any number of parts gives the scan of them all.
class RepairScanner {
 public:
  explicit RepairScanner(bool (*accept)(const Message&) = nullptr) : accept_(accept) {}
  // Scans `more`, the messages that follow those fed so far.
  void feed(std::span<const Message> more);
  RepairScan result() const;
  std::size_t fed() const { return fed_; }

 private:
  static constexpr std::size_t kMostOpen = 64;  // more calls open at once are left to the repair
  bool accepts(const Message& m);
  void end_prefix();

  bool (*accept_)(const Message&);
  std::size_t fed_ = 0;
  bool stopped_ = false;  // a message the repair would change was met
  bool last_assistant_ = false;
  const char* previous_kind_ = nullptr;
  std::vector<std::string> open_;  // the calls open, in the order made
  bool signed_ = false;            // some signed thinking was met
  std::unordered_set<std::size_t> signed_digests_;
  std::array<std::size_t, 3> prefixes_{};
};

// The repair of the messages after a scan's prefix, on their own: as fix_conversation, except
// that their first message may be the assistant's and nothing is added when none is left.
FixedConversation fix_conversation_after_prefix(std::vector<Message> messages);
// Whether the prefix followed by `repaired` is what the repair of the whole conversation and the
// forced merge give, where `repaired` is `rest` (the messages after the prefix, before any
// repair) and then `extra`, repaired and merged on their own: `repaired` is not empty and does not
// start with a message of the kind the prefix ends with, and no call the rest leaves unanswered
// has the id of one of the prefix's calls (the repair drops unanswered calls by id, wherever they
// stand).
bool joins_repaired_prefix(std::span<const Message> prefix, std::span<const Message> rest, std::span<const Message> extra,
                           std::span<const Message> repaired);

}  // namespace zelvo_provider_types
