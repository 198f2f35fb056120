#pragma once

// Partial updates of one `sessions` row. A caller makes an update for a session id, sets only the
// fields it means to change, and applies it: the set fields become one UPDATE naming exactly
// their columns (always in the same order, whatever the order of the setters), updated_at moves
// to the current time with them, and the statement runs in its own immediate transaction.
// Columns that are not set are never written, so two updates of different columns do not undo
// each other. An update with nothing set does no database work at all and succeeds, even for a
// session that does not exist.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-common/date_time.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo/config/zelvo_mode.hpp"
#include "zelvo/recipe/recipe.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// A field that can be left alone (unset), cleared (written as NULL: the inner value absent) or
// set to a value.
template <class T>
using Clearable = std::optional<std::optional<T>>;

struct SessionUpdate {
  std::shared_ptr<SessionStore> store;
  std::string session_id;

  // In the order their columns appear in the statement.
  std::optional<std::string> name;
  std::optional<bool> user_set_name;
  std::optional<SessionType> session_type;
  std::optional<std::filesystem::path> working_dir;
  std::optional<ExtensionData> extension_data;
  std::optional<zelvo_provider_types::Usage> usage;
  std::optional<zelvo_provider_types::Usage> accumulated_usage;
  Clearable<double> accumulated_cost;
  Clearable<std::string> schedule_id;
  Clearable<recipe::Recipe> recipe;
  Clearable<std::map<std::string, std::string>> user_recipe_values;
  Clearable<std::string> provider_name;
  Clearable<zelvo_provider_types::ModelConfig> model_config;
  std::optional<config::ZelvoMode> zelvo_mode;
  Clearable<zelvo_common::UtcDateTime> archived_at;
  Clearable<std::string> project_id;
  Clearable<std::string> parent_session_id;
  Clearable<std::string> system_prompt_override;
  std::optional<std::vector<std::pair<std::string, std::string>>> system_prompt_extras;
  Clearable<std::string> container_id;
};

// Every field unset.
SessionUpdate new_session_update(std::shared_ptr<SessionStore> store, std::string session_id);

// The setters replace the field's earlier value and hand the update back, so that calls nest.
// The two name setters trim Unicode white space at both ends and ignore a name that is left
// empty; otherwise they set the name and whether the user gave it.
SessionUpdate session_update_user_name(SessionUpdate update, std::string_view name);
SessionUpdate session_update_generated_name(SessionUpdate update, std::string_view name);
SessionUpdate session_update_working_dir(SessionUpdate update, std::filesystem::path working_dir);
// Replaces the whole stored map.
SessionUpdate session_update_extension_data(SessionUpdate update, ExtensionData data);
// The recipe as a session keeps it: only the parameters whose key its text still reads as a
// template variable (`recipe_dir` never counts), and no parameter list when none is left. Never
// fails: a recipe that cannot be written or is no template comes back as it was (an empty list
// still goes).
recipe::Recipe resolve_recipe_for_session(recipe::Recipe recipe);

// A usage group is written whole: an absent count becomes NULL.
SessionUpdate session_update_usage(SessionUpdate update, zelvo_provider_types::Usage usage);
SessionUpdate session_update_accumulated_usage(SessionUpdate update, zelvo_provider_types::Usage usage);
// Given none, the column is cleared.
SessionUpdate session_update_accumulated_cost(SessionUpdate update, std::optional<double> cost);
SessionUpdate session_update_schedule_id(SessionUpdate update, std::optional<std::string> schedule_id);
// The recipe is stored as `resolve_recipe_for_session` leaves it.
SessionUpdate session_update_recipe(SessionUpdate update, std::optional<recipe::Recipe> recipe);
SessionUpdate session_update_user_recipe_values(SessionUpdate update,
                                                std::optional<std::map<std::string, std::string>> values);
SessionUpdate session_update_provider_name(SessionUpdate update, std::string provider_name);
SessionUpdate session_update_model_config(SessionUpdate update, zelvo_provider_types::ModelConfig config);
SessionUpdate session_update_zelvo_mode(SessionUpdate update, config::ZelvoMode mode);
SessionUpdate session_update_session_type(SessionUpdate update, SessionType type);
SessionUpdate session_update_archived_at(SessionUpdate update, std::optional<zelvo_common::UtcDateTime> archived_at);
SessionUpdate session_update_project_id(SessionUpdate update, std::optional<std::string> project_id);
SessionUpdate session_update_parent_session_id(SessionUpdate update, std::string parent_session_id);
SessionUpdate session_update_system_prompt_override(SessionUpdate update, std::optional<std::string> text);
SessionUpdate session_update_system_prompt_extras(SessionUpdate update,
                                                  std::vector<std::pair<std::string, std::string>> extras);
SessionUpdate session_update_container_id(SessionUpdate update, std::optional<std::string> container_id);

// "Session not found: <id>".
StoreError err_session_not_found(std::string_view session_id);

// A value bound to one parameter of the statement.
using BoundValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// The statement of an update and its values in parameter order, the session id last. Every
// value, the JSON texts included, is converted here, before any connection is taken.
struct SessionUpdateStatement {
  std::string sql;
  std::vector<BoundValue> values;
};

// None when no field is set.
std::optional<SessionUpdateStatement> session_update_statement(const SessionUpdate& update);

// RFC 3339 in UTC with the offset written "+00:00" and only the fraction digits needed (none, 3,
// 6 or 9): how archived_at is stored.
std::string stored_archive_time(const zelvo_common::UtcDateTime& time);

namespace blocking {

// One statement in one immediate transaction; no changed row fails with "Session not found: <id>"
// and rolls back.
StoreResult<void> run_session_update(sql::ConnectionPool& pool, const SessionUpdateStatement& statement,
                                     std::string_view session_id);
// The same inside the caller's immediate transaction; the caller's failure handling rolls it back.
StoreResult<void> run_session_update(const sql::Transaction& tx, const SessionUpdateStatement& statement,
                                     std::string_view session_id);
// The update's own store handle is not used: the statement runs on `pool`.
StoreResult<void> apply_session_update(sql::ConnectionPool& pool, const SessionUpdate& update);

}  // namespace blocking

// Applies the update on the store it was made for.
boost::asio::awaitable<StoreResult<void>> apply_session_update(SessionUpdate update);
boost::asio::awaitable<StoreResult<void>> store_apply_session_update(SessionStore& store, SessionUpdate update);

}  // namespace zelvo::session
