#include "zelvo-providers/stream_lines.hpp"

#include <utility>

#include "zelvo-providers/response_body.hpp"

namespace zelvo_providers {

zelvo_provider_types::LineStreamPtr body_lines(zelvo_http::BodyStream body) {
  // A body without a deadline: read until it ends or fails.
  ProviderResponse response{zelvo_http::HttpResponse{0, {}, std::string(), std::move(body)}, std::string(), std::nullopt};
  return zelvo_provider_types::response_lines(response_body_chunks(std::move(response)));
}

}  // namespace zelvo_providers
