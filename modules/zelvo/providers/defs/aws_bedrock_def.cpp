/*
 * Builds the metadata record of the Amazon Bedrock kind from one static table of model ids.
 * bedrock_known_model_table exposes the raw rows, and bedrock_known_models turns them into
 * ModelInfo values in the same order. aws_provider_metadata hands over that second function itself
 * rather than its result, then adds the config keys and joins a setup record to the whole.
 */
#include "zelvo/providers/defs/aws_bedrock_def.hpp"

#include <optional>
#include <string>
#include <vector>

#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo/providers/defs/def_support.hpp"

namespace zelvo::providers {

std::span<const BedrockKnownModel> bedrock_known_model_table() {
  // Static storage keeps the rows alive after the return, which the span needs because it only
  // points at them. The ids are views of string literals, so they last as long as the program too.
  static constexpr BedrockKnownModel kModels[] = {
      {"global.anthropic.claude-sonnet-5", std::nullopt},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", std::nullopt},
      {"us.anthropic.claude-sonnet-4-20250514-v1:0", std::nullopt},
      {"us.anthropic.claude-3-7-sonnet-20250219-v1:0", std::nullopt},
      {"us.anthropic.claude-opus-4-20250514-v1:0", std::nullopt},
      {"us.anthropic.claude-opus-4-1-20250805-v1:0", std::nullopt},
      {"openai.gpt-5.5", std::nullopt},
      {"openai.gpt-5.4", std::nullopt},
      {"openai.gpt-5.6-sol", std::nullopt},
      {"openai.gpt-5.6-terra", std::nullopt},
      {"openai.gpt-5.6-luna", std::nullopt},
      {"google.gemma-4-31b", 262144},
      {"google.gemma-4-26b-a4b", 262144},
      {"google.gemma-4-e2b", std::nullopt},
  };
  return kModels;
}

namespace {

// The Bedrock models the kind lists; a model with a limit of its own is described by that limit
// alone, the others by the canonical registry (so the list is worked out when first read).
std::vector<zelvo_provider_types::ModelInfo> bedrock_known_models() {
  std::vector<zelvo_provider_types::ModelInfo> models;
  for (const auto& row : bedrock_known_model_table()) {
    // This tests whether a limit is present, not its value. google.gemma-4-31b holds 262144 and is
    // described here by name and limit alone, while google.gemma-4-e2b holds nullopt and goes to
    // the registry.
    if (row.declared_limit) {
      zelvo_provider_types::ModelInfo m;
      m.name = std::string(row.id);
      m.context_limit = row.declared_limit;
      models.push_back(std::move(m));
    } else {
      // The first argument repeats the kind id given in aws_provider_metadata, so a change of id
      // has to be made in both places.
      models.push_back(zelvo_provider_types::canonical_model_info("aws_bedrock", row.id));
    }
  }
  return models;
}

}  // namespace

zelvo_providers::ProviderMetadata aws_provider_metadata() {
  using zelvo_providers::config_key_new;
  auto m = zelvo_providers::provider_metadata_new(
      "aws_bedrock", "Amazon Bedrock",
      "Run models through Amazon Bedrock. Supports AWS SSO profiles - run 'aws sso login --profile <profile-name>' "
      "before using. Configure with AWS_PROFILE and AWS_REGION, use environment variables/credentials, or use "
      "AWS_BEARER_TOKEN_BEDROCK for bearer token authentication. Region is required for bearer token auth (can be "
      "set via AWS_REGION, AWS_DEFAULT_REGION, or AWS profile). Prompt caching can be enabled for Anthropic Claude "
      "models by setting BEDROCK_ENABLE_CACHING=true. Responses stream via the ConverseStream API; set "
      "BEDROCK_DISABLE_STREAMING=true to fall back to blocking Converse calls.",
      "us.anthropic.claude-sonnet-4-5-20250929-v1:0", zelvo_providers::KnownModels::deferred(bedrock_known_models),
      "https://docs.aws.amazon.com/bedrock/latest/userguide/models-supported.html",
      {config_key_new("AWS_PROFILE", false, false, "default", true),
       config_key_new("AWS_REGION", true, false, "us-east-1", true),
       config_key_new("AWS_BEARER_TOKEN_BEDROCK", false, true, std::nullopt, true),
       config_key_new("BEDROCK_ENABLE_CACHING", false, false, "false", false),
       config_key_new("BEDROCK_DISABLE_STREAMING", false, false, "false", false)});
  auto setup = model_setup(ProviderSetupMethod::CloudCredentials, ProviderSetupGroup::Additional);
  // The us-west-2 here belongs to the setup field and is separate from the us-east-1 in the
  // AWS_REGION config key; changing one leaves the other as it was.
  setup = zelvo_providers::with_field_override(std::move(setup), "AWS_REGION", "AWS Region", "us-west-2");
  return zelvo_providers::with_setup(std::move(m), std::move(setup));
}

}  // namespace zelvo::providers
