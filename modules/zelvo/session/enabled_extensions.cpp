/*
 * Reads a session's extension list out of its extension data, changes it and writes it back. Each
 * change rule except the full replacement loads the list through `current_list`, edits that copy
 * in memory and passes it to `store_list`, which validates before writing. The caller's data
 * therefore stays as it was until the whole new list is accepted. Reading also filters by the
 * platform registry, so entries it does not support vanish from storage with the next such change.
 */
#include "zelvo/session/enabled_extensions.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo/session/extension_data.hpp"

namespace zelvo::session {

namespace {

zelvo_common::ReadResult<std::vector<config::ExtensionConfig>> read_extension_list(
    const zelvo_common::JsonNode& node) {
  // One element that is not a configuration makes the whole list unreadable.
  return zelvo_common::read_list<config::ExtensionConfig>(node, config::ExtensionConfig::read);
}

using ExtensionList = std::vector<config::ExtensionConfig>;

// Absent and unreadable entries both become an empty list here, so a change rule then builds its
// result from nothing and overwrites the old entry.
ExtensionList current_list(const ExtensionData& data, const config::PlatformExtensionRegistry& registry) {
  auto state = EnabledExtensionsState::from_extension_data(data, registry);
  return state ? std::move(state->extensions) : ExtensionList{};
}

// The closing steps of every change rule: checked and stored, or nothing changes.
std::expected<void, std::string> store_list(ExtensionData& data, ExtensionList extensions) {
  // Runs before the write, so a refused selection leaves `data` untouched.
  if (auto valid = validate_extension_selection(extensions); !valid) return valid;
  return EnabledExtensionsState{std::move(extensions)}.to_extension_data(data);
}

}  // namespace

constexpr auto describe(zelvo_common::Described<EnabledExtensionsState>) {
  using namespace zelvo_common::table;
  return record<EnabledExtensionsState>(
             "struct EnabledExtensionsState",
             required("extensions", &EnabledExtensionsState::extensions).read_with(read_extension_list))
      .array_form();
}

std::optional<EnabledExtensionsState> EnabledExtensionsState::from_extension_data(
    const ExtensionData& data, const config::PlatformExtensionRegistry& registry) {
  const auto* value = data.get(kStateName, kStateVersion);
  if (value == nullptr) return std::nullopt;
  auto state = zelvo_common::read_from_value(
      *value, [](const zelvo_common::JsonNode& node) { return zelvo_common::read_described<EnabledExtensionsState>(node); });
  if (!state) return std::nullopt;
  // Filters only the decoded copy; `data` is const here and keeps the unsupported entries until a
  // change rule stores the list again.
  std::erase_if(state->extensions,
                [&](const config::ExtensionConfig& c) { return !config::is_supported_extension(c, registry); });
  return std::move(*state);
}

std::expected<void, std::string> EnabledExtensionsState::to_extension_data(ExtensionData& data) const {
  return set_state(data, *this);
}

void write_json(zelvo_common::JsonWriter& w, const EnabledExtensionsState& state) {
  zelvo_common::write_described(w, state);
}

std::vector<config::ExtensionConfig> enabled_extensions_of(const Session& session,
                                                           const config::PlatformExtensionRegistry& registry) {
  return current_list(session.extension_data, registry);
}

// Takes no registry because the old list is not read: unsupported entries in `extensions` are
// stored as given and filtered out on later reads.
std::expected<void, std::string> replace_enabled_extensions(ExtensionData& data, ExtensionList extensions) {
  return store_list(data, std::move(extensions));
}

std::expected<void, std::string> upsert_enabled_extension(ExtensionData& data, config::ExtensionConfig extension,
                                                          const config::PlatformExtensionRegistry& registry) {
  auto list = current_list(data, registry);
  // Taken before the search because `extension` is moved from further down. A match is overwritten
  // in place, so updating b in [a, b, c] keeps its middle position.
  const std::string key = extension.key();
  auto same = std::find_if(list.begin(), list.end(), [&](const config::ExtensionConfig& c) { return c.key() == key; });
  if (same != list.end()) {
    *same = std::move(extension);
  } else {
    list.push_back(std::move(extension));
  }
  return store_list(data, std::move(list));
}

std::expected<bool, std::string> remove_enabled_extension(ExtensionData& data, std::string_view key,
                                                          const config::PlatformExtensionRegistry& registry) {
  auto list = current_list(data, registry);
  const auto removed = std::erase_if(list, [&](const config::ExtensionConfig& c) { return c.key() == key; });
  // Stored even when no key matched, so a false result can still come with a rewritten entry.
  if (auto stored = store_list(data, std::move(list)); !stored) return std::unexpected(std::move(stored.error()));
  return removed > 0;
}

std::expected<std::size_t, std::string> refresh_client_extensions(
    ExtensionData& data, const std::set<std::string, std::less<>>& client_names,
    std::span<const config::ExtensionConfig> client_configs, const config::PlatformExtensionRegistry& registry) {
  auto list = current_list(data, registry);
  // Servers on this machine that the client no longer supplies were its own from an earlier
  // request; a remote server the user added stays.
  const auto removed = std::erase_if(list, [&](const config::ExtensionConfig& c) {
    // Null for every other kind of extension, which this step therefore keeps.
    const auto* http = std::get_if<config::ExtensionConfig::StreamableHttp>(&c.variant());
    return http != nullptr && has_loopback_address_host(http->uri) && !client_names.contains(c.name());
  });
  // With [a, b, c] stored and [b, d] supplied, the list becomes [a, c, b, d]. Matching is by exact
  // name, so two names that differ but share a key both stay in the list, and validation in
  // `store_list` then rejects the whole change.
  for (const auto& client : client_configs) {
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const config::ExtensionConfig& c) { return c.name() == client.name(); });
    if (same != list.end()) list.erase(same);
    list.push_back(client);
  }
  if (auto stored = store_list(data, std::move(list)); !stored) return std::unexpected(std::move(stored.error()));
  return removed;
}

bool has_loopback_address_host(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    // Host names end up here without being resolved, so localhost gives false.
    default:
      return false;
  }
}

}  // namespace zelvo::session
