#pragma once

// How a provider is set up: what kind of provider it is, how a user connects it, where it is
// listed, and how its configuration fields are shown. Carried in the `setup` member of a
// provider definition.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/env_var_config.hpp"

namespace zelvo_providers {

enum class ProviderSetupCategory { Agent, Model };

enum class ProviderSetupMethod {
  None,
  SingleApiKey,
  ConfigFields,
  HostWithOauthFallback,
  OauthBrowser,
  OauthDeviceCode,
  CloudCredentials,
  Local,
  CliAuth,
};

enum class ProviderSetupGroup { Default, Additional };

// What the desktop can do with the provider's executable.
struct ProviderSetupCapabilities {
  bool install = false;
  bool auth = false;
  bool auth_status = false;

  bool operator==(const ProviderSetupCapabilities&) const = default;
};

using zelvo_provider_types::ProviderSetupFieldOverride;

struct ProviderSetupMetadata {
  ProviderSetupCategory category = ProviderSetupCategory::Model;
  bool acp = false;
  ProviderSetupMethod setup_method = ProviderSetupMethod::None;
  ProviderSetupGroup group = ProviderSetupGroup::Default;
  std::optional<std::string> docs_url;
  std::vector<std::string> aliases;
  std::optional<std::string> native_connect_query;
  std::optional<std::string> binary_name;
  ProviderSetupCapabilities setup_capabilities;
  bool show_only_when_installed = false;
  std::vector<ProviderSetupFieldOverride> field_overrides;

  bool operator==(const ProviderSetupMetadata&) const = default;
};

// The stored names of the value kinds.
std::string_view setup_category_name(ProviderSetupCategory category);
std::string_view setup_method_name(ProviderSetupMethod method);
std::string_view setup_group_name(ProviderSetupGroup group);

// Readers of one JSON value: an object by its keys (the metadata refuses keys it does not define,
// the two nested records skip them) or an array of the values in declared order.
zelvo_common::ReadResult<ProviderSetupMetadata> read_provider_setup_metadata(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ProviderSetupCapabilities> read_provider_setup_capabilities(
    const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ProviderSetupFieldOverride> read_provider_setup_field_override(
    const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ProviderSetupCategory> read_provider_setup_category(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ProviderSetupMethod> read_provider_setup_method(const zelvo_common::JsonNode& node);
zelvo_common::ReadResult<ProviderSetupGroup> read_provider_setup_group(const zelvo_common::JsonNode& node);

// Every key, in declared order; absent optional values as null.
void write_json(zelvo_common::JsonWriter& w, const ProviderSetupMetadata& v);
void write_json(zelvo_common::JsonWriter& w, const ProviderSetupCapabilities& v);
void write_json(zelvo_common::JsonWriter& w, const ProviderSetupFieldOverride& v);

}  // namespace zelvo_providers
