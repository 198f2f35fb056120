/*
 * Runs the copy as a chain of awaited store calls: read the source with its messages, create a
 * row, write the other settings onto it, write the messages, read the result back. The first error
 * ends the chain and is returned as it came.
 */
#include "zelvo/session/session_copy.hpp"

#include <utility>

#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::session {

namespace {

// The settings the copy takes from its source, as one update of the new row. Absent values are
// written as NULL, which a new row holds already.
SessionUpdate settings_of(const Session& source, std::string copy_id) {
  SessionUpdate update = new_session_update(nullptr, std::move(copy_id));
  update.extension_data = source.extension_data;
  update.schedule_id = source.schedule_id;
  update.recipe = source.recipe;
  update.user_recipe_values = source.user_recipe_values;
  update.project_id = source.project_id;
  update.provider_name = source.provider_name;
  update.model_config = source.model_config;
  update.zelvo_mode = source.zelvo_mode;
  update.system_prompt_override = source.system_prompt_override;
  update.system_prompt_extras = source.system_prompt_extras;
  update.container_id = source.container ? std::optional<std::string>(source.container->id) : std::nullopt;
  return update;
}

}  // namespace

boost::asio::awaitable<StoreResult<Session>> copy_session(SessionStore& store, std::string source_id,
                                                          std::string new_name) {
  auto source = co_await get_session(store, std::move(source_id), true);
  if (!source) co_return std::unexpected(std::move(source.error()));

  // Working directory and type must go in here, since `settings_of` does not carry them. The
  // approval mode is given here and written again there with the same value.
  auto created =
      co_await create_session(store, source->working_dir, std::move(new_name), source->session_type, source->zelvo_mode);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string copy_id = created->id;

  auto updated = co_await store_apply_session_update(store, settings_of(*source, copy_id));
  if (!updated) co_return std::unexpected(std::move(updated.error()));

  // An empty conversation is still written; only an absent one skips this step.
  if (source->conversation) {
    auto replaced = co_await replace_conversation(store, copy_id, *source->conversation);
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
  }

  // `created` holds the row as it was before the settings and messages were written, so it cannot
  // serve as the result.
  auto copy = co_await get_session(store, copy_id, true);
  co_return copy;
}

}  // namespace zelvo::session
