/*
 * Converts six record types to and from JSON through tables that pair each JSON key with a struct
 * member and mark it required or optional. Writing and reading share the same describe() table, so
 * the two directions can't disagree on a key. The Described<T> tag picks the table for a type, and
 * the write_json overloads and read_record instantiations at the end make the conversions
 * available to other code. A new record type needs all three: a table, an overload and an
 * instantiation.
 */
#include "zelvo_sdk_types/provider_records.hpp"

#include "zelvo-common/record_table.hpp"

namespace zelvo_sdk_types {

using zelvo_common::Described;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;

// The quoted names are the JSON format and the member pointers are the C++ side, so a member can
// be renamed freely while a changed string changes the format. The four token costs are optional,
// yet currency is required even when none of them is given.
constexpr auto describe(Described<CanonicalModelInfoDto>) {
  using namespace zelvo_common::table;
  using D = CanonicalModelInfoDto;
  return record<D>("struct CanonicalModelInfoDto", required("provider", &D::provider), required("model", &D::model),
                   required("contextLimit", &D::context_limit), optional("maxOutputTokens", &D::max_output_tokens),
                   required("reasoning", &D::reasoning), optional("inputTokenCost", &D::input_token_cost),
                   optional("outputTokenCost", &D::output_token_cost),
                   optional("cacheReadTokenCost", &D::cache_read_token_cost),
                   optional("cacheWriteTokenCost", &D::cache_write_token_cost), required("currency", &D::currency));
}

// The tag parameter exists only to select the overload, so no record has to be built to get at its
// table. All four flags are required: a capability that is absent has to be written as such, not
// left out.
constexpr auto describe(Described<ProviderTemplateCapabilitiesDto>) {
  using namespace zelvo_common::table;
  using D = ProviderTemplateCapabilitiesDto;
  return record<D>("struct ProviderTemplateCapabilitiesDto", required("toolCall", &D::tool_call),
                   required("reasoning", &D::reasoning), required("attachment", &D::attachment),
                   required("temperature", &D::temperature));
}

constexpr auto describe(Described<ProviderTemplateModelDto>) {
  using namespace zelvo_common::table;
  using D = ProviderTemplateModelDto;
  return record<D>("struct ProviderTemplateModelDto", required("id", &D::id), required("name", &D::name),
                   required("contextLimit", &D::context_limit), required("capabilities", &D::capabilities),
                   required("deprecated", &D::deprecated));
}

// supportsStreaming is the one optional flag; requiresAuth, toolshim, apiKeySet and
// preservesThinking are required. "Not stated" is therefore a case of its own for streaming, which
// code handling this record should not merge with false.
constexpr auto describe(Described<CustomProviderConfigDto>) {
  using namespace zelvo_common::table;
  using D = CustomProviderConfigDto;
  return record<D>("struct CustomProviderConfigDto", required("providerId", &D::provider_id),
                   required("engine", &D::engine), required("displayName", &D::display_name),
                   required("apiUrl", &D::api_url), required("models", &D::models),
                   optional("supportsStreaming", &D::supports_streaming), required("headers", &D::headers),
                   required("requiresAuth", &D::requires_auth), optional("catalogProviderId", &D::catalog_provider_id),
                   optional("basePath", &D::base_path), required("toolshim", &D::toolshim),
                   optional("apiKeyEnv", &D::api_key_env), required("apiKeySet", &D::api_key_set),
                   required("preservesThinking", &D::preserves_thinking),
                   optional("defaultContextLimit", &D::default_context_limit));
}

// Unlike in ProviderTemplateModelDto, contextLimit is optional here, so an inventory entry can
// exist without a known limit.
constexpr auto describe(Described<ProviderInventoryModelDto>) {
  using namespace zelvo_common::table;
  using D = ProviderInventoryModelDto;
  return record<D>("struct ProviderInventoryModelDto", required("id", &D::id), required("name", &D::name),
                   optional("family", &D::family), optional("contextLimit", &D::context_limit),
                   optional("reasoning", &D::reasoning), required("recommended", &D::recommended));
}

// All ten entries are required, so zero totals have to be present as numbers.
constexpr auto describe(Described<UsageSummaryTotals>) {
  using namespace zelvo_common::table;
  using D = UsageSummaryTotals;
  return record<D>("struct UsageSummaryTotals", required("totalCost", &D::total_cost),
                   required("reportedCost", &D::reported_cost), required("estimatedCost", &D::estimated_cost),
                   required("unpricedTurns", &D::unpriced_turns), required("inputTokens", &D::input_tokens),
                   required("outputTokens", &D::output_tokens), required("cacheReadTokens", &D::cache_read_tokens),
                   required("cacheWriteTokens", &D::cache_write_tokens), required("turns", &D::turns),
                   required("compactions", &D::compactions));
}

// Plain overloads let other code write these types without seeing the tables. The tables have
// deduced return types and can't be used before their bodies have been seen, which is why they
// stand above.
void write_json(JsonWriter& w, const CanonicalModelInfoDto& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const ProviderTemplateCapabilitiesDto& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const ProviderTemplateModelDto& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const CustomProviderConfigDto& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const ProviderInventoryModelDto& v) { zelvo_common::write_described(w, v); }
void write_json(JsonWriter& w, const UsageSummaryTotals& v) { zelvo_common::write_described(w, v); }

// The template's body is here, so other source files depend on the instantiations below; using
// read_record with a type not listed there would fail at link time.
template <class T>
ReadResult<T> read_record(const JsonNode& node) {
  return zelvo_common::read_described<T>(node);
}
// T does not occur in the parameter, so the compiler deduces it from the ReadResult<...> return
// type written here.
template ReadResult<CanonicalModelInfoDto> read_record(const JsonNode&);
template ReadResult<ProviderTemplateCapabilitiesDto> read_record(const JsonNode&);
template ReadResult<ProviderTemplateModelDto> read_record(const JsonNode&);
template ReadResult<CustomProviderConfigDto> read_record(const JsonNode&);
template ReadResult<ProviderInventoryModelDto> read_record(const JsonNode&);
template ReadResult<UsageSummaryTotals> read_record(const JsonNode&);

}  // namespace zelvo_sdk_types
