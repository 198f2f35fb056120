/*
 * Turns a JSON list of hosted services into a map by id, and derives from its entries the
 * templates a user can set up a provider from. Text is parsed once into entries; a template then
 * needs an engine found in the entry's client library name and a base URL, and entries lacking
 * either are dropped. A single template also gets its models from the canonical registry, while a
 * listing gets only a count. Separately, declared environment variables become labelled setup
 * fields, with hints taking precedence over generated wording.
 */
#include "zelvo-provider-types/provider_catalogue.hpp"

#include <algorithm>
#include <cstdio>

#include "zelvo-common/record_table.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/bundled_model_data.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"

namespace zelvo_provider_types {

// Only `npm`, `api` and `doc` may be left out of the JSON. An entry without credential variables
// still has to carry `env`, as an empty list, and `model_count` has to be present despite its
// default in the struct.
constexpr auto describe(zelvo_common::Described<ProviderMetadataEntry>) {
  using namespace zelvo_common::table;
  using E = ProviderMetadataEntry;
  return record<E>("struct ProviderMetadataEntry", required("id", &E::id), required("display_name", &E::display_name),
                   optional("npm", &E::npm), optional("api", &E::api), optional("doc", &E::doc),
                   required("env", &E::env), required("model_count", &E::model_count));
}

zelvo_common::ReadResult<ProviderMetadataEntry> read_provider_metadata_entry(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<ProviderMetadataEntry>(node);
}

namespace {

zelvo_common::ReadResult<std::vector<ProviderMetadataEntry>> read_entries(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_list<ProviderMetadataEntry>(node, read_provider_metadata_entry);
}

ProviderTemplateModel template_model(const CanonicalModel& record) {
  ProviderTemplateModel m;
  const auto parts = split_canonical_id(record.id);
  // An id that does not split into provider and model is used whole as the name, so the model is
  // still listed.
  m.name = std::string(parts ? parts->second : std::string_view(record.id));
  m.display_name = record.name;
  m.context_limit = record.limit.context;
  m.tool_call = record.tool_call;
  // A capability the record leaves unstated is shown as absent.
  m.reasoning = record.reasoning.value_or(false);
  m.attachment = record.attachment.value_or(false);
  m.temperature = record.temperature.value_or(false);
  return m;
}

// The template's fields from the entry, without models; none unless the entry has an engine and
// a base URL.
std::optional<ProviderTemplate> template_head(const ProviderMetadataEntry& entry) {
  // Both template forms go through this check, so a service missing from listings cannot be
  // fetched by id either. `models` and `model_count` stay unset for the caller to fill in.
  const auto engine = catalog_engine(entry);
  if (!engine || !entry.api) return std::nullopt;
  ProviderTemplate t;
  t.id = entry.id;
  t.display_name = entry.display_name;
  t.engine = std::string(*engine);
  t.api_url = *entry.api;
  t.api_key_env = catalog_api_key_env(entry);
  t.doc_url = entry.doc;
  return t;
}

}  // namespace

std::expected<std::vector<ProviderMetadataEntry>, std::string> provider_metadata_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_entries);
}

ProviderCatalog build_provider_catalog(std::string_view text) {
  ProviderCatalog catalog;
  auto entries = provider_metadata_from_json(text);
  if (!entries) {
    std::fprintf(stderr, "Failed to parse provider metadata: %s\n", entries.error().c_str());
    return catalog;
  }
  for (auto& entry : *entries) {
    // The key is a separate copy because the entry, with its own `id`, is moved into the map in
    // the next statement.
    std::string id = entry.id;
    catalog.insert_or_assign(std::move(id), std::move(entry));
  }
  return catalog;
}

const ProviderCatalog& load_provider_catalog() {
  // Initialisation of a local static is thread-safe and happens once, so a bundled text that fails
  // to parse is reported once and leaves the catalogue empty until the process ends.
  static const ProviderCatalog catalog = build_provider_catalog(bundled_provider_catalog());
  return catalog;
}

std::optional<std::string_view> catalog_engine(const ProviderMetadataEntry& entry) {
  if (!entry.npm) return std::nullopt;
  for (auto engine : kCatalogEngines) {
    // A substring match: "@ai-sdk/openai-compatible" gives "openai". The returned view points into
    // `kCatalogEngines`, so it stays valid after the entry is gone.
    if (entry.npm->find(engine) != std::string::npos) return engine;
  }
  return std::nullopt;
}

// With an empty `env`, the id "my-host" gives "MY_HOST_API_KEY"; the hyphen has to go because
// shells do not accept it in variable names.
std::string catalog_api_key_env(const ProviderMetadataEntry& entry) {
  if (!entry.env.empty()) return entry.env.front();
  std::string name = zelvo_common::to_upper(entry.id);
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_API_KEY";
}

std::optional<ProviderTemplate> canonical_provider_template(const ProviderCatalog& catalog,
                                                            const CanonicalModelRegistry* registry,
                                                            std::string_view id) {
  const auto found = catalog.find(std::string(id));
  if (found == catalog.end()) return std::nullopt;
  auto t = template_head(found->second);
  if (!t) return std::nullopt;
  // Without a registry the template is still returned, with an empty model list. `model_count`
  // stays unset in either case.
  if (registry != nullptr) {
    for (const auto& [key, record] : *registry) {
      if (key.provider == id) t->models.push_back(template_model(record));
    }
    std::sort(t->models.begin(), t->models.end(),
              [](const ProviderTemplateModel& a, const ProviderTemplateModel& b) { return a.name < b.name; });
  }
  return t;
}

std::optional<ProviderTemplate> canonical_provider_template(std::string_view id) {
  // The local holds the registry while the raw pointer made from it is in use. A registry that is
  // not available is passed on as null.
  auto registry = canonical_registry();
  return canonical_provider_template(load_provider_catalog(), registry ? &**registry : nullptr, id);
}

std::vector<ProviderTemplate> catalog_provider_templates(const ProviderCatalog& catalog, std::string_view engine,
                                                         const std::set<std::string, std::less<>>& leave_out) {
  std::vector<ProviderTemplate> out;
  for (const auto& [id, entry] : catalog) {
    if (leave_out.contains(id)) continue;
    auto t = template_head(entry);
    if (!t || t->engine != engine) continue;
    t->model_count = entry.model_count;
    out.push_back(std::move(*t));
  }
  // The id only settles equal names, so that the order never depends on the map's.
  std::sort(out.begin(), out.end(), [](const ProviderTemplate& a, const ProviderTemplate& b) {
    // Names compare byte by byte, so upper-case letters sort before lower-case ones: "Zeta" comes
    // ahead of "alpha".
    return a.display_name != b.display_name ? a.display_name < b.display_name : a.id < b.id;
  });
  return out;
}

std::vector<ProviderTemplate> catalog_provider_templates(std::string_view engine,
                                                         const std::set<std::string, std::less<>>& leave_out) {
  return catalog_provider_templates(load_provider_catalog(), engine, leave_out);
}

std::string config_label_from_env_name(std::string_view name) {
  constexpr std::string_view kOwnPrefix = "ZELVO_";
  // The prefix test is case-sensitive, so it has to come before the lower-casing below.
  if (name.size() > 5 && name.starts_with(kOwnPrefix)) name.remove_prefix(kOwnPrefix.size());
  std::string text = zelvo_common::ascii_lower(name);
  std::replace(text.begin(), text.end(), '_', ' ');
  std::string label;
  std::size_t at = 0;
  // Rebuilds the text word by word, which collapses repeated separators and drops those at the
  // ends: "API__KEY_" becomes "api  key " and then "Api Key". A name made only of underscores
  // gives an empty label.
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\n\r\f\v", at);
    if (start == std::string::npos) break;
    auto end = text.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!label.empty()) label += ' ';
    label += word;
    at = end;
  }
  return label;
}

std::optional<ProviderConfigField> config_key_from_env_declaration(
    const EnvVarConfig& declaration, std::span<const ProviderSetupFieldOverride> hints, bool api_key_wording) {
  // A declaration that does not state `primary` counts as not primary and gets no field.
  if (!declaration.primary.value_or(false)) return std::nullopt;
  ProviderConfigField field;
  field.name = declaration.name;
  field.required = declaration.required;
  field.secret = declaration.secret;
  const auto hint = std::find_if(hints.begin(), hints.end(),
                                 [&](const ProviderSetupFieldOverride& h) { return h.key == declaration.name; });
  constexpr std::string_view kKeyPlaceholder = "Paste your API key";
  if (hint != hints.end()) {
    field.label = hint->label;
    field.placeholder = hint->placeholder;
    // A hint that has no placeholder still gets the API key one for a secret, but its label is
    // used as given.
    if (!field.placeholder && declaration.secret && api_key_wording) field.placeholder = std::string(kKeyPlaceholder);
    field.default_value = hint->default_value;
  } else if (declaration.secret && api_key_wording) {
    field.label = "API Key";
    field.placeholder = std::string(kKeyPlaceholder);
  } else {
    field.label = config_label_from_env_name(declaration.name);
  }
  // The declaration's default fills in whenever no hint supplied one, including when a matching
  // hint exists without a default.
  if (!field.default_value) field.default_value = declaration.default_value;
  return field;
}

}  // namespace zelvo_provider_types
