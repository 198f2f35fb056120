#include "zelvo_sdk_types/provider_records.hpp"

namespace zelvo_sdk_types {

using zelvo_common::JsonWriter;

void write_json(JsonWriter& w, const CanonicalModelInfoDto& v) {
  w.begin_object();
  w.member("provider", v.provider);
  w.member("model", v.model);
  w.member("contextLimit", v.context_limit);
  w.member_if("maxOutputTokens", v.max_output_tokens);
  w.member("reasoning", v.reasoning);
  w.member_if("inputTokenCost", v.input_token_cost);
  w.member_if("outputTokenCost", v.output_token_cost);
  w.member_if("cacheReadTokenCost", v.cache_read_token_cost);
  w.member_if("cacheWriteTokenCost", v.cache_write_token_cost);
  w.member("currency", v.currency);
  w.end_object();
}

void write_json(JsonWriter& w, const ProviderTemplateCapabilitiesDto& v) {
  w.begin_object();
  w.member("toolCall", v.tool_call);
  w.member("reasoning", v.reasoning);
  w.member("attachment", v.attachment);
  w.member("temperature", v.temperature);
  w.end_object();
}

void write_json(JsonWriter& w, const ProviderTemplateModelDto& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member("contextLimit", v.context_limit);
  w.key("capabilities");
  write_json(w, v.capabilities);
  w.member("deprecated", v.deprecated);
  w.end_object();
}

void write_json(JsonWriter& w, const CustomProviderConfigDto& v) {
  w.begin_object();
  w.member("providerId", v.provider_id);
  w.member("engine", v.engine);
  w.member("displayName", v.display_name);
  w.member("apiUrl", v.api_url);
  w.key("models");
  w.begin_array();
  for (const auto& m : v.models) w.string(m);
  w.end_array();
  w.member_if("supportsStreaming", v.supports_streaming);
  w.key("headers");
  w.begin_object();
  for (const auto& [k, value] : v.headers) w.member(k, value);
  w.end_object();
  w.member("requiresAuth", v.requires_auth);
  w.member_if("catalogProviderId", v.catalog_provider_id);
  w.member_if("basePath", v.base_path);
  w.member("toolshim", v.toolshim);
  w.member_if("apiKeyEnv", v.api_key_env);
  w.member("apiKeySet", v.api_key_set);
  w.member("preservesThinking", v.preserves_thinking);
  w.member_if("defaultContextLimit", v.default_context_limit);
  w.end_object();
}

void write_json(JsonWriter& w, const ProviderInventoryModelDto& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member_if("family", v.family);
  w.member_if("contextLimit", v.context_limit);
  w.member_if("reasoning", v.reasoning);
  w.member("recommended", v.recommended);
  w.end_object();
}

void write_json(JsonWriter& w, const UsageSummaryTotals& v) {
  w.begin_object();
  w.member("totalCost", v.total_cost);
  w.member("reportedCost", v.reported_cost);
  w.member("estimatedCost", v.estimated_cost);
  w.member("unpricedTurns", v.unpriced_turns);
  w.member("inputTokens", v.input_tokens);
  w.member("outputTokens", v.output_tokens);
  w.member("cacheReadTokens", v.cache_read_tokens);
  w.member("cacheWriteTokens", v.cache_write_tokens);
  w.member("turns", v.turns);
  w.member("compactions", v.compactions);
  w.end_object();
}

}  // namespace zelvo_sdk_types
