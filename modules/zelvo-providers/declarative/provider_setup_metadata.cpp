/*
 * Maps the setup part of a provider definition to and from JSON by describing each enum and record
 * once and letting the record layer do the reading, writing and naming. Most functions below only
 * select the description by type. Reading the metadata is the exception: it first scans the object
 * for undefined keys, using a key list that has to agree with the record's description.
 */
#include "zelvo-providers/declarative/provider_setup_metadata.hpp"

#include <array>
#include <span>

#include "zelvo-common/record_table.hpp"

// Described in the namespace of the record so that the record layer finds it by the type.
namespace zelvo_provider_types {

// Argument-dependent lookup searches the namespace of a template argument, so
// Described<ProviderSetupFieldOverride> leads to this function although the record layer lives
// elsewhere.
constexpr auto describe(zelvo_common::Described<ProviderSetupFieldOverride>) {
  using namespace zelvo_common::table;
  using F = ProviderSetupFieldOverride;
  return record<F>("struct ProviderSetupFieldOverride", required("key", &F::key), required("label", &F::label),
                   optional("placeholder", &F::placeholder).null_when_absent().default_in_array(),
                   optional("default_value", &F::default_value).null_when_absent().default_in_array())
      .array_form();
}

}  // namespace zelvo_provider_types

namespace zelvo_providers {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::ReadResult;

namespace {

constexpr std::array<std::string_view, 2> kCategoryNames = {"agent", "model"};
// Names pair with the enumerators of ProviderSetupMethod by position, so a new method has to be
// inserted at the same place in both lists.
constexpr std::array<std::string_view, 9> kMethodNames = {
    "none",          "single_api_key",   "config_fields", "host_with_oauth_fallback", "oauth_browser",
    "oauth_device_code", "cloud_credentials", "local",         "cli_auth"};
constexpr std::array<std::string_view, 2> kGroupNames = {"default", "additional"};

// Holds the same 11 keys as the description of ProviderSetupMetadata. A key added there but not
// here would be refused as unknown before the record is read.
constexpr std::array<std::string_view, 11> kMetadataKeys = {
    "category",    "acp",          "setup_method",       "group",
    "docs_url",    "aliases",      "native_connect_query", "binary_name",
    "setup_capabilities", "show_only_when_installed", "field_overrides"};

}  // namespace

// These descriptions stand outside the unnamed namespace because argument-dependent lookup does
// not look into it.
constexpr auto describe(Described<ProviderSetupCategory>) {
  return zelvo_common::table::enumeration<ProviderSetupCategory>(kCategoryNames);
}
constexpr auto describe(Described<ProviderSetupMethod>) {
  return zelvo_common::table::enumeration<ProviderSetupMethod>(kMethodNames);
}
constexpr auto describe(Described<ProviderSetupGroup>) {
  return zelvo_common::table::enumeration<ProviderSetupGroup>(kGroupNames);
}

// All three flags are required once the object is present, although the metadata may leave out
// "setup_capabilities" as a whole.
constexpr auto describe(Described<ProviderSetupCapabilities>) {
  using namespace zelvo_common::table;
  using C = ProviderSetupCapabilities;
  return record<C>("struct ProviderSetupCapabilities", required("install", &C::install), required("auth", &C::auth),
                   required("auth_status", &C::auth_status))
      .array_form();
}


// Category, setup method and group must be given; the initialisers in the struct do not make them
// optional. Flags, lists and capabilities may be missing.
constexpr auto describe(Described<ProviderSetupMetadata>) {
  using namespace zelvo_common::table;
  using M = ProviderSetupMetadata;
  return record<M>("struct ProviderSetupMetadata", required("category", &M::category), defaulted("acp", &M::acp),
                   required("setup_method", &M::setup_method), required("group", &M::group),
                   optional("docs_url", &M::docs_url).null_when_absent().default_in_array(),
                   defaulted("aliases", &M::aliases),
                   optional("native_connect_query", &M::native_connect_query).null_when_absent().default_in_array(),
                   optional("binary_name", &M::binary_name).null_when_absent().default_in_array(),
                   defaulted("setup_capabilities", &M::setup_capabilities),
                   defaulted("show_only_when_installed", &M::show_only_when_installed),
                   defaulted("field_overrides", &M::field_overrides))
      .array_form();
}

std::string_view setup_category_name(ProviderSetupCategory category) {
  return zelvo_common::described_name(category);
}
std::string_view setup_method_name(ProviderSetupMethod method) { return zelvo_common::described_name(method); }
std::string_view setup_group_name(ProviderSetupGroup group) { return zelvo_common::described_name(group); }

ReadResult<ProviderSetupMetadata> read_provider_setup_metadata(const JsonNode& node) {
  // The metadata refuses names it does not define, where they stand: the members before the
  // first unknown one are read first, so that a bad value ahead of it is the error reported.
  if (node.is_object()) {
    const auto members = node.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      bool known = false;
      for (auto key : kMetadataKeys) known = known || key == members[i].key;
      if (known) continue;
      // Holds just the members ahead of the unknown key. With {"category": "model", "colour": 1}
      // that is {"category": "model"}.
      const JsonNode before = JsonNode::object(members.first(i));
      auto read = zelvo_common::read_described<ProviderSetupMetadata>(before);
      // A cut-off object naturally lacks later required members, so an error starting with
      // "missing field" is ignored here and the unknown key is reported. Any other error comes
      // from a value that stands earlier and wins. The test relies on the wording of the record
      // layer's message.
      if (!read && read.error().message.rfind("missing field", 0) != 0) return std::unexpected(read.error());
      return std::unexpected(zelvo_common::unknown_field(members[i].key, kMetadataKeys, members[i].key_end));
    }
  }
  // Reached by objects whose keys are all known and by values that are not objects, such as the
  // array form.
  return zelvo_common::read_described<ProviderSetupMetadata>(node);
}

ReadResult<ProviderSetupCapabilities> read_provider_setup_capabilities(const JsonNode& node) {
  return zelvo_common::read_described<ProviderSetupCapabilities>(node);
}
ReadResult<ProviderSetupFieldOverride> read_provider_setup_field_override(const JsonNode& node) {
  return zelvo_common::read_described<ProviderSetupFieldOverride>(node);
}
ReadResult<ProviderSetupCategory> read_provider_setup_category(const JsonNode& node) {
  return zelvo_common::read_described<ProviderSetupCategory>(node);
}
ReadResult<ProviderSetupMethod> read_provider_setup_method(const JsonNode& node) {
  return zelvo_common::read_described<ProviderSetupMethod>(node);
}
ReadResult<ProviderSetupGroup> read_provider_setup_group(const JsonNode& node) {
  return zelvo_common::read_described<ProviderSetupGroup>(node);
}

void write_json(zelvo_common::JsonWriter& w, const ProviderSetupMetadata& v) { zelvo_common::write_described(w, v); }
void write_json(zelvo_common::JsonWriter& w, const ProviderSetupCapabilities& v) {
  zelvo_common::write_described(w, v);
}
void write_json(zelvo_common::JsonWriter& w, const ProviderSetupFieldOverride& v) {
  zelvo_common::write_described(w, v);
}

}  // namespace zelvo_providers
