/*
 * Describes the SageMaker TGI kind entirely in place, without base metadata from the provider
 * component and without setup data.
 */
#include "zelvo/providers/defs/sagemaker_tgi_def.hpp"

namespace zelvo::providers {

zelvo_providers::ProviderMetadata sagemaker_tgi_metadata() {
  using zelvo_providers::config_key_new;
  // The default model is also the sole known one. Only the endpoint name has no default; region
  // and profile carry us-east-1 and default.
  return zelvo_providers::provider_metadata_from_model_names(
      "sagemaker_tgi", "Amazon SageMaker TGI",
      "Run Text Generation Inference models through Amazon SageMaker endpoints. Requires AWS credentials and a "
      "SageMaker endpoint URL.",
      "sagemaker-tgi-endpoint", {"sagemaker-tgi-endpoint"},
      "https://docs.aws.amazon.com/sagemaker/latest/dg/realtime-endpoints.html",
      {config_key_new("SAGEMAKER_ENDPOINT_NAME", true, false, std::nullopt, true),
       config_key_new("AWS_REGION", false, false, "us-east-1", true),
       config_key_new("AWS_PROFILE", false, false, "default", true)});
}

}  // namespace zelvo::providers
