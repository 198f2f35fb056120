/*
 * Builds the Vertex AI record: fourteen model names, six config keys and a setup record for cloud
 * credentials. The retry settings are written as numbers in the code but stored as text, so they
 * pass through std::to_string or decimal_text first.
 */
#include "zelvo/providers/defs/gcp_vertex_ai_def.hpp"

#include <charconv>
#include <string>

#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

namespace {

// The shortest decimal text of a number (2.0 gives "2").
std::string decimal_text(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 bytes hold any value and ec needs no test.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // std::to_chars writes no terminating zero, so the text is bounded by the end pointer.
  return std::string(buf, end);
}

}  // namespace

zelvo_providers::ProviderMetadata gcp_vertex_ai_metadata() {
  using zelvo_providers::config_key_new;
  // decimal_text is used for the multiplier because std::to_string(2.0) would give "2.000000".
  auto m = zelvo_providers::provider_metadata_from_model_names(
      "gcp_vertex_ai", "GCP Vertex AI", "Access variety of AI models such as Claude, Gemini through Vertex AI",
      "gemini-2.5-flash",
      {"claude-opus-4-6", "claude-sonnet-4-6", "claude-opus-4-5@20251101", "claude-sonnet-4-5@20250929",
       "claude-opus-4-1@20250805", "claude-haiku-4-5@20251001", "claude-opus-4@20250514", "claude-sonnet-4@20250514",
       "gemini-3.1-flash-lite", "gemini-3.1-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro",
       "gemini-2.5-flash", "gemini-2.5-flash-lite"},
      "https://cloud.google.com/vertex-ai",
      {config_key_new("GCP_PROJECT_ID", true, false, std::nullopt, true),
       config_key_new("GCP_LOCATION", true, false, "us-central1", true),
       config_key_new("GCP_MAX_RETRIES", false, false, std::to_string(6), false),
       config_key_new("GCP_INITIAL_RETRY_INTERVAL_MS", false, false, std::to_string(5000), false),
       // Shortest decimal form of the real 2.0: "2".
       config_key_new("GCP_BACKOFF_MULTIPLIER", false, false, decimal_text(2.0), false),
       config_key_new("GCP_MAX_RETRY_INTERVAL_MS", false, false, std::to_string(320000), false)});
  auto setup = model_setup(ProviderSetupMethod::CloudCredentials, ProviderSetupGroup::Additional);
  setup = zelvo_providers::with_field_override(std::move(setup), "GCP_PROJECT_ID", "Project ID", "my-gcp-project");
  // us-central1 is written twice, in the config key and here, and the two are not linked.
  setup = zelvo_providers::with_field_override(std::move(setup), "GCP_LOCATION", "Location", "us-central1");
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
