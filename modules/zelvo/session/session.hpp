#pragma once

// One agent session as a single record: identity, place, name and kind, times, the saved state
// of its extensions, token usage and cost, the recipe it runs with the user's values, its
// conversation (only when fetched with it), provider and model settings, approval mode, archive,
// project and parent marks, a snippet of its last message, system-prompt changes and the
// container its tools run in.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-common/date_time.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo::session {

// In declaration order; the first is the default.
enum class SessionType : std::uint8_t { User, Scheduled, SubAgent, Hidden, Terminal, Gateway, Acp };

// Saved extension state: "<state name>.<version>" to any JSON value. Versions are opaque: a new
// version of a state is another key, and old keys stay until the whole map is replaced.
class ExtensionData : public std::map<std::string, nlohmann::ordered_json> {
 public:
  using std::map<std::string, nlohmann::ordered_json>::map;

  static std::string key(std::string_view name, std::string_view version) {
    std::string k;
    k.reserve(name.size() + 1 + version.size());
    return k.append(name).append(".").append(version);
  }
  // The value of the state, or null when there is none.
  const nlohmann::ordered_json* get(std::string_view name, std::string_view version) const {
    const auto found = find(key(name, version));
    return found == end() ? nullptr : &found->second;
  }
  // Replaces whatever the state held.
  void set(std::string_view name, std::string_view version, nlohmann::ordered_json value) {
    insert_or_assign(key(name, version), std::move(value));
  }
  bool operator==(const ExtensionData&) const = default;
};

// The container (by its identifier) in which the session's tools run.
struct Container {
  std::string id;
  bool operator==(const Container&) const = default;
};

using Conversation = std::vector<zelvo_provider_types::Message>;

// What the repair scan (with `zelvo_provider_types::goes_to_model_whole`) found in the
// conversation of a session the store keeps, set by the store on the shared snapshot it hands out,
// which nobody changes. A copy or a move of the session leaves it behind, since the copy's
// conversation may change, and equality ignores it.
class ConversationScanSlot {
 public:
  ConversationScanSlot() = default;
  ConversationScanSlot(const ConversationScanSlot&) noexcept {}
  ConversationScanSlot(ConversationScanSlot&&) noexcept {}
  ConversationScanSlot& operator=(const ConversationScanSlot&) noexcept {
    scan_.reset();
    return *this;
  }
  ConversationScanSlot& operator=(ConversationScanSlot&&) noexcept {
    scan_.reset();
    return *this;
  }
  bool operator==(const ConversationScanSlot&) const { return true; }

  // Set by the store on the snapshot whose conversation is `conversation`.
  void set(const Conversation& conversation, zelvo_provider_types::RepairScan scan) {
    scan_ = std::make_shared<const Scanned>(Scanned{&conversation, conversation.size(), scan});
  }
  // The scan of `conversation` when it is the one the scan was made of.
  const zelvo_provider_types::RepairScan* of(const Conversation& conversation) const {
    if (!scan_ || scan_->conversation != &conversation || scan_->size != conversation.size()) return nullptr;
    return &scan_->scan;
  }

 private:
  struct Scanned {
    const Conversation* conversation;
    std::size_t size;
    zelvo_provider_types::RepairScan scan;
  };
  std::shared_ptr<const Scanned> scan_;
};

struct Session {
  std::string id;
  std::filesystem::path working_dir;
  std::string name;
  bool user_set_name = false;
  SessionType session_type = SessionType::User;
  zelvo_common::UtcDateTime created_at;
  zelvo_common::UtcDateTime updated_at;
  ExtensionData extension_data;
  zelvo_provider_types::Usage usage;
  zelvo_provider_types::Usage accumulated_usage;
  std::optional<double> accumulated_cost;
  std::optional<std::string> schedule_id;
  std::optional<recipe::Recipe> recipe;
  std::optional<std::map<std::string, std::string>> user_recipe_values;
  std::optional<Conversation> conversation;
  std::uint64_t message_count = 0;
  std::optional<zelvo_common::UtcDateTime> last_message_at;
  std::optional<std::string> provider_name;
  std::optional<zelvo_provider_types::ModelConfig> model_config;
  config::ZelvoMode zelvo_mode = config::ZelvoMode::Auto;
  std::optional<zelvo_common::UtcDateTime> archived_at;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> last_message_snippet;
  std::optional<std::string> system_prompt_override;
  // Named texts added to the system prompt, in the order they were read or set.
  std::vector<std::pair<std::string, std::string>> system_prompt_extras;
  std::optional<Container> container;
  ConversationScanSlot conversation_scan;
  bool operator==(const Session&) const = default;
};

// What a one-line listing of a session shows, read without the rest of its record.
struct SessionSummary {
  std::string id;
  std::filesystem::path working_dir;
  std::string name;
  SessionType session_type = SessionType::User;
  zelvo_common::UtcDateTime updated_at;
  std::uint64_t message_count = 0;
  std::optional<zelvo_common::UtcDateTime> last_message_at;
  bool operator==(const SessionSummary&) const = default;
};

inline SessionSummary summary_of(const Session& session) {
  return SessionSummary{session.id,         session.working_dir,   session.name,
                        session.session_type, session.updated_at, session.message_count,
                        session.last_message_at};
}

// A stored session shared rather than copied: `session` with its conversation, `record` the same
// without it (the counts are the same in both). Neither changes once made.
struct SessionSnapshot {
  std::shared_ptr<const Session> session;
  std::shared_ptr<const Session> record;
};

}  // namespace zelvo::session
