/*
 * Changes a session's stored set of enabled extensions by running an add or remove rule inside a
 * single store update. Each public operation wraps its argument in a rule and passes it to one
 * shared helper, which hands the session's extension data to the rule and waits for the write. The
 * overloads without a store fetch the shared one first and then take the same path. Store failures
 * and refusals by the rule both come back as setup errors.
 */
#include "zelvo/agents/extension_manager/enabled_extension_store.hpp"

#include <optional>
#include <utility>

#include "zelvo/session/enabled_extensions.hpp"
#include "zelvo/session/extension_data.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

namespace {

// Runs `rule` (ExtensionData& -> expected<_, std::string>) inside the store's read-modify-write.
// The map goes back to the row whatever the rule found: a refused change leaves it as it was, so
// only updated_at moves.
template <class Rule>
boost::asio::awaitable<ExtensionResult> change_enabled_set(session::SessionStore& store, std::string session_id,
                                                           Rule rule) {
  // Carries the rule's refusal out of the callback, which itself reports success to the store. The
  // callback refers to this local, so it must outlive the awaited update.
  std::optional<std::string> refused;
  const session::ExtensionDataChange change = [&](session::ExtensionData& data) -> session::StoreResult<void> {
    auto done = rule(data);
    refused = done ? std::nullopt : std::optional<std::string>(std::move(done.error()));
    return {};
  };
  auto done = co_await session::store_update_extension_data(store, std::move(session_id), change);
  // A store failure is reported ahead of a refusal: if the update did not go through, its own
  // message is the one returned.
  if (!done) co_return std::unexpected(extension::ExtensionError::setup(std::move(done.error().message)));
  if (refused) co_return std::unexpected(extension::ExtensionError::setup(std::move(*refused)));
  co_return ExtensionResult{};
}

}  // namespace

boost::asio::awaitable<ExtensionResult> persist_enabled_extension(session::SessionStore& store,
                                                                  std::string session_id,
                                                                  config::ExtensionConfig extension) {
  // The rule borrows the extension from this coroutine's frame, so the update has to be awaited
  // here before the function returns.
  auto upsert = [&](session::ExtensionData& data) { return session::upsert_enabled_extension(data, extension); };
  auto done = co_await change_enabled_set(store, std::move(session_id), upsert);
  co_return done;
}

boost::asio::awaitable<ExtensionResult> persist_enabled_extension(std::string session_id,
                                                                  config::ExtensionConfig extension) {
  auto store = session::shared_session_store();
  // Without a store nothing is attempted, and the reason for its absence becomes the setup error.
  if (!store) co_return std::unexpected(extension::ExtensionError::setup(std::move(store.error().message)));
  auto done = co_await persist_enabled_extension(**store, std::move(session_id), std::move(extension));
  co_return done;
}

boost::asio::awaitable<ExtensionResult> remove_enabled_extension(session::SessionStore& store, std::string session_id,
                                                                 std::string key) {
  auto remove = [&](session::ExtensionData& data) { return session::remove_enabled_extension(data, key); };
  auto done = co_await change_enabled_set(store, std::move(session_id), remove);
  co_return done;
}

boost::asio::awaitable<ExtensionResult> remove_enabled_extension(std::string session_id, std::string key) {
  auto store = session::shared_session_store();
  if (!store) co_return std::unexpected(extension::ExtensionError::setup(std::move(store.error().message)));
  auto done = co_await remove_enabled_extension(**store, std::move(session_id), std::move(key));
  co_return done;
}

}  // namespace zelvo::agents
