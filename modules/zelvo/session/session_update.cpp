/*
 * Builds partial updates of a session row and turns them into one SQL statement. Setters fill
 * optional fields by passing the SessionUpdate along by value; session_update_statement then walks
 * the fields in a fixed order, and Assignments collects a column fragment and a bound value for
 * each one that is set. The blocking functions bind those values by position and run the statement
 * in an immediate transaction, and the awaitable ones send that work to the store's writer.
 * Because fragments and values are appended together, the placeholders and the value list stay in
 * step.
 */
#include "zelvo/session/session_update.hpp"

#include "zelvo-common/try.hpp"
#include "zelvo/session/extension_data.hpp"

#include <utility>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/recipe/recipe_render.hpp"
#include "zelvo/session/store_access.hpp"
#include "zelvo/session/session_json.hpp"
#include "zelvo/session/session_type.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

SessionUpdate new_session_update(std::shared_ptr<SessionStore> store, std::string session_id) {
  SessionUpdate update;
  update.store = std::move(store);
  update.session_id = std::move(session_id);
  return update;
}

namespace {

// Sets the name and its origin flag together, so a generated name also resets an earlier user flag
// in the same update. "  Plan " is kept as "Plan"; a blank name returns the update with both
// fields as they were.
SessionUpdate named(SessionUpdate update, std::string_view name, bool by_user) {
  const auto trimmed = zelvo_common::trim_whitespace(name);
  if (trimmed.empty()) return update;
  update.name = std::string(trimmed);
  update.user_set_name = by_user;
  return update;
}

}  // namespace

SessionUpdate session_update_user_name(SessionUpdate update, std::string_view name) {
  return named(std::move(update), name, true);
}
SessionUpdate session_update_generated_name(SessionUpdate update, std::string_view name) {
  return named(std::move(update), name, false);
}
SessionUpdate session_update_working_dir(SessionUpdate update, std::filesystem::path working_dir) {
  update.working_dir = std::move(working_dir);
  return update;
}
SessionUpdate session_update_extension_data(SessionUpdate update, ExtensionData data) {
  update.extension_data = std::move(data);
  return update;
}
SessionUpdate session_update_usage(SessionUpdate update, zelvo_provider_types::Usage usage) {
  update.usage = usage;
  return update;
}
SessionUpdate session_update_accumulated_usage(SessionUpdate update, zelvo_provider_types::Usage usage) {
  update.accumulated_usage = usage;
  return update;
}
// Assigning the optional engages the outer layer of the Clearable even when `cost` is empty. An
// empty argument therefore means "write NULL", not "leave alone"; the other setters that take an
// optional work the same way.
SessionUpdate session_update_accumulated_cost(SessionUpdate update, std::optional<double> cost) {
  update.accumulated_cost = cost;
  return update;
}
SessionUpdate session_update_schedule_id(SessionUpdate update, std::optional<std::string> schedule_id) {
  update.schedule_id = std::move(schedule_id);
  return update;
}
// With parameters topic, old and recipe_dir, and a text that reads topic and recipe_dir, only
// topic is kept.
recipe::Recipe resolve_recipe_for_session(recipe::Recipe recipe) {
  if (!recipe.parameters) return recipe;
  if (!recipe.parameters->empty()) {
    auto used = recipe::recipe_template_variables(recipe);
    // Without a list of used variables there is no telling which parameters are unused, so none is
    // dropped.
    if (!used) return recipe;
    used->erase("recipe_dir");
    std::erase_if(*recipe.parameters, [&](const recipe::RecipeParameter& p) { return !used->contains(p.key); });
  }
  // Reached both by a list that came in empty and by one the filter has emptied.
  if (recipe.parameters->empty()) recipe.parameters.reset();
  return recipe;
}

SessionUpdate session_update_recipe(SessionUpdate update, std::optional<recipe::Recipe> recipe) {
  if (recipe) recipe = resolve_recipe_for_session(std::move(*recipe));
  update.recipe = std::move(recipe);
  return update;
}
SessionUpdate session_update_user_recipe_values(SessionUpdate update,
                                                std::optional<std::map<std::string, std::string>> values) {
  update.user_recipe_values = std::move(values);
  return update;
}
// Always stores a value: this setter offers no way to clear the column.
SessionUpdate session_update_provider_name(SessionUpdate update, std::string provider_name) {
  update.provider_name = std::optional(std::move(provider_name));
  return update;
}
SessionUpdate session_update_model_config(SessionUpdate update, zelvo_provider_types::ModelConfig config) {
  update.model_config = std::optional(std::move(config));
  return update;
}
SessionUpdate session_update_zelvo_mode(SessionUpdate update, config::ZelvoMode mode) {
  update.zelvo_mode = mode;
  return update;
}
SessionUpdate session_update_session_type(SessionUpdate update, SessionType type) {
  update.session_type = type;
  return update;
}
SessionUpdate session_update_archived_at(SessionUpdate update, std::optional<zelvo_common::UtcDateTime> archived_at) {
  update.archived_at = archived_at;
  return update;
}
SessionUpdate session_update_project_id(SessionUpdate update, std::optional<std::string> project_id) {
  update.project_id = std::move(project_id);
  return update;
}
SessionUpdate session_update_parent_session_id(SessionUpdate update, std::string parent_session_id) {
  update.parent_session_id = std::optional(std::move(parent_session_id));
  return update;
}
SessionUpdate session_update_system_prompt_override(SessionUpdate update, std::optional<std::string> text) {
  update.system_prompt_override = std::move(text);
  return update;
}
SessionUpdate session_update_system_prompt_extras(SessionUpdate update,
                                                  std::vector<std::pair<std::string, std::string>> extras) {
  update.system_prompt_extras = std::move(extras);
  return update;
}
SessionUpdate session_update_container_id(SessionUpdate update, std::optional<std::string> container_id) {
  update.container_id = std::move(container_id);
  return update;
}

StoreError err_session_not_found(std::string_view session_id) {
  return StoreError{StoreError::Kind::NotFound, std::string(kSessionNotFound) + ": " + std::string(session_id), {}, {}};
}

// Turns a trailing "12:30:00Z" into "12:30:00+00:00".
std::string stored_archive_time(const zelvo_common::UtcDateTime& time) {
  std::string text = zelvo_common::format_rfc3339(time);
  // The shared formatter writes UTC as "Z"; the few times it writes with another zone keep it.
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

namespace {

// Collects "column = ?" assignments and their values in statement order.
class Assignments {
 public:
  // The column name goes into the SQL as it stands, while the value is only ever bound. The comma
  // depends on values_ still lacking the new entry, so the push must come last.
  void add(std::string_view column, BoundValue value) {
    if (!values_.empty()) sql_ += ", ";
    sql_ += column;
    sql_ += " = ?";
    values_.push_back(std::move(value));
  }
  template <class T, class F>
  void add(std::string_view column, const std::optional<T>& field, F&& convert) {
    if (field) add(column, convert(*field));
  }
  // More specialised than the overload for a plain optional, so a Clearable field resolves here.
  // Unset adds nothing; set but empty adds the column with a monostate, which is later bound as
  // NULL.
  template <class T, class F>
  void add(std::string_view column, const Clearable<T>& field, F&& convert) {
    if (!field) return;
    add(column, *field ? convert(**field) : BoundValue{});
  }
  // Adds five columns or none. With the prefix "accumulated_" the first is
  // accumulated_total_tokens; with an empty prefix it is total_tokens. Counts are widened to 64
  // bits because that is the integer type BoundValue holds.
  void add_usage(std::string_view prefix, const std::optional<zelvo_provider_types::Usage>& usage) {
    if (!usage) return;
    const auto count = [](const std::optional<std::int32_t>& c) { return c ? BoundValue{std::int64_t{*c}} : BoundValue{}; };
    const std::string p(prefix);
    add(p + "total_tokens", count(usage->total_tokens));
    add(p + "input_tokens", count(usage->input_tokens));
    add(p + "output_tokens", count(usage->output_tokens));
    add(p + "cache_read_tokens", count(usage->cache_read_input_tokens));
    add(p + "cache_write_tokens", count(usage->cache_write_input_tokens));
  }
  bool empty() const { return values_.empty(); }
  // Needs at least one assignment, as an empty list would give "SET , updated_at"; callers check
  // empty() first. The id is appended last to match the final placeholder, and updated_at takes no
  // parameter. Callable only on an rvalue, because it moves the values out.
  SessionUpdateStatement finish(const std::string& session_id) && {
    values_.emplace_back(session_id);
    return {"UPDATE sessions SET " + sql_ + ", updated_at = datetime('now') WHERE id = ?", std::move(values_)};
  }

 private:
  std::string sql_;
  std::vector<BoundValue> values_;
};

const auto text = [](const std::string& s) { return BoundValue{s}; };

template <class T>
BoundValue compact(const T& value) {
  return BoundValue{zelvo_common::to_compact_json(value)};
}

// A compact object of text members, in the container's order.
template <class Entries>
BoundValue text_entries_json(const Entries& entries) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, false);
  w.begin_object();
  for (const auto& [key, value] : entries) w.member(key, value);
  w.end_object();
  return out;
}

}  // namespace

// For a user name "Plan" and a cleared schedule id, the SQL reads "UPDATE sessions SET name = ?,
// user_set_name = ?, schedule_id = ?, updated_at = datetime('now') WHERE id = ?", with the values
// "Plan", 1, NULL and the session id.
std::optional<SessionUpdateStatement> session_update_statement(const SessionUpdate& u) {
  Assignments a;
  a.add("name", u.name, text);
  // BoundValue has no boolean alternative, so the flag is stored as 1 or 0.
  a.add("user_set_name", u.user_set_name, [](bool b) { return BoundValue{std::int64_t{b ? 1 : 0}}; });
  a.add("session_type", u.session_type, [](SessionType t) { return BoundValue{std::string(serialize_session_type(t))}; });
  // Paths are bytes here; what is not UTF-8 is stored as U+FFFD.
  a.add("working_dir", u.working_dir,
        [](const std::filesystem::path& p) { return BoundValue{zelvo_common::to_valid_utf8(p.native())}; });
  a.add("extension_data", u.extension_data, [](const ExtensionData& d) { return BoundValue{extension_data_to_json_text(d)}; });
  a.add_usage("", u.usage);
  a.add_usage("accumulated_", u.accumulated_usage);
  a.add("accumulated_cost", u.accumulated_cost, [](double c) { return BoundValue{c}; });
  a.add("schedule_id", u.schedule_id, text);
  a.add("recipe_json", u.recipe, compact<recipe::Recipe>);
  a.add("user_recipe_values_json", u.user_recipe_values, text_entries_json<std::map<std::string, std::string>>);
  a.add("provider_name", u.provider_name, text);
  a.add("model_config_json", u.model_config, compact<zelvo_provider_types::ModelConfig>);
  a.add("zelvo_mode", u.zelvo_mode,
        [](config::ZelvoMode m) { return BoundValue{std::string(config::serialize_zelvo_mode(m))}; });
  a.add("archived_at", u.archived_at, [](const zelvo_common::UtcDateTime& t) { return BoundValue{stored_archive_time(t)}; });
  a.add("project_id", u.project_id, text);
  a.add("parent_session_id", u.parent_session_id, text);
  a.add("system_prompt_override", u.system_prompt_override, text);
  a.add("system_prompt_extras_json", u.system_prompt_extras,
        text_entries_json<std::vector<std::pair<std::string, std::string>>>);
  a.add("container_id", u.container_id, text);
  // Stops here so that an update with nothing set does not move updated_at.
  if (a.empty()) return std::nullopt;
  return std::move(a).finish(u.session_id);
}

namespace blocking {

// `session_id` serves only the error text; the id that selects the row is already the last of the
// statement's values.
StoreResult<void> run_session_update(const sql::Transaction& tx, const SessionUpdateStatement& statement,
                                     std::string_view session_id) {
  auto stmt = tx.prepare(statement.sql);
  if (!stmt) return std::unexpected(StoreError::from(std::move(stmt.error())));
  // SQL parameters are numbered from 1, so values[0] goes to parameter 1.
  int index = 1;
  for (const auto& value : statement.values) {
    std::visit(
        [&](const auto& v) {
          // monostate is the variant's mark for a cleared column and has to be turned into an
          // explicit Null; the other alternatives are bound as they are.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
            stmt->bind(index, sql::Null{});
          } else {
            stmt->bind(index, v);
          }
        },
        value);
    ++index;
  }
  auto changed = stmt->run();
  if (!changed) return std::unexpected(StoreError::from(std::move(changed.error())));
  // The row count is the existence check; the transaction rolls back as it goes.
  if (*changed == 0) return std::unexpected(err_session_not_found(session_id));
  return {};
}

StoreResult<void> run_session_update(sql::ConnectionPool& pool, const SessionUpdateStatement& statement,
                                     std::string_view session_id) {
  return in_immediate_transaction(
      pool, [&](const sql::Transaction& tx) { return run_session_update(tx, statement, session_id); });
}

StoreResult<void> apply_session_update(sql::ConnectionPool& pool, const SessionUpdate& update) {
  auto statement = session_update_statement(update);
  if (!statement) return {};
  return run_session_update(pool, *statement, update.session_id);
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> store_apply_session_update(SessionStore& store, SessionUpdate update) {
  // Converted before anything else; nothing set means not even the store is opened.
  auto statement = session_update_statement(update);
  if (!statement) co_return StoreResult<void>{};
  // `statement` and `update` live in this coroutine's frame, which stays alive while the write is
  // awaited, so capturing them by reference holds.
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::run_session_update(writer, *statement, update.session_id);
  });
}

boost::asio::awaitable<StoreResult<void>> apply_session_update(SessionUpdate update) {
  // Copied out first because the order in which call arguments are evaluated is unspecified:
  // reading update.store beside the move could find it already emptied. The handle must not be
  // null, since it is dereferenced in the call.
  auto store = update.store;
  co_return co_await store_apply_session_update(*store, std::move(update));
}

}  // namespace zelvo::session
