#include "zelvo/session/enabled_extensions.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-common/record_reader.hpp"
#include "zelvo/session/extension_selection.hpp"
#include "zelvo/session/extension_data.hpp"

namespace zelvo::session {

namespace {

zelvo_common::ReadResult<std::vector<config::ExtensionConfig>> read_extension_list(
    const zelvo_common::JsonNode& node) {
  ZELVO_TRY(auto fields, zelvo_common::Fields::scan(node, {"extensions"}, "struct EnabledExtensionsState"));
  ZELVO_CHECK(fields.check_required({0}));
  return zelvo_common::read_list<config::ExtensionConfig>(*fields.get(0), config::ExtensionConfig::read);
}

// Checked and stored, or nothing changes.
std::expected<void, std::string> store_list(ExtensionData& data, std::vector<config::ExtensionConfig> extensions) {
  if (auto valid = validate_extension_selection(extensions); !valid) return valid;
  return set_state(data, EnabledExtensionsState{std::move(extensions)});
}

}  // namespace

std::optional<std::vector<config::ExtensionConfig>> EnabledExtensionsState::from_extension_data(
    const ExtensionData& data, const config::PlatformExtensionRegistry& registry) {
  const auto* value = data.get(kStateName, kStateVersion);
  if (value == nullptr) return std::nullopt;
  auto list = zelvo_common::read_from_value(*value, read_extension_list);
  if (!list) return std::nullopt;
  std::erase_if(*list, [&](const config::ExtensionConfig& c) { return !config::is_supported_extension(c, registry); });
  return std::move(*list);
}

void write_json(zelvo_common::JsonWriter& w, const EnabledExtensionsState& state) {
  w.begin_object();
  w.key("extensions");
  w.begin_array();
  for (const auto& extension : state.extensions) write_json(w, extension);
  w.end_array();
  w.end_object();
}

std::expected<void, std::string> replace_enabled_extensions(ExtensionData& data,
                                                            std::vector<config::ExtensionConfig> extensions) {
  return store_list(data, std::move(extensions));
}

std::expected<void, std::string> upsert_enabled_extension(ExtensionData& data, config::ExtensionConfig extension,
                                                          const config::PlatformExtensionRegistry& registry) {
  auto list = EnabledExtensionsState::from_extension_data(data, registry).value_or(
      std::vector<config::ExtensionConfig>{});
  const std::string key = extension.key();
  auto same = std::find_if(list.begin(), list.end(), [&](const config::ExtensionConfig& c) { return c.key() == key; });
  if (same != list.end()) {
    *same = std::move(extension);
  } else {
    list.push_back(std::move(extension));
  }
  return store_list(data, std::move(list));
}

boost::asio::awaitable<StoreResult<void>> store_upsert_enabled_extension(SessionStore& store, std::string session_id,
                                                                         config::ExtensionConfig extension) {
  const ExtensionDataChange change = [&](ExtensionData& data) -> StoreResult<void> {
    // The change may run once only: it takes the configuration over.
    auto done = upsert_enabled_extension(data, std::move(extension));
    if (!done) return std::unexpected(StoreError::invalid(std::move(done.error())));
    return {};
  };
  co_return co_await store_update_extension_data(store, std::move(session_id), change);
}

}  // namespace zelvo::session
