#include "zelvo-providers/stream_lines.hpp"

#include <memory>
#include <utility>

#include "zelvo-providers/response_body.hpp"

namespace zelvo_providers {

namespace {

using zelvo_provider_types::ProviderError;

class BodyChunks final : public zelvo_provider_types::ByteChunkSource {
 public:
  explicit BodyChunks(zelvo_http::BodyStream body) : body_(std::move(body)) {}

  boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() override {
    auto chunk = co_await body_.next();
    if (!chunk) co_return std::unexpected(body_read_error(chunk.error()));
    co_return std::move(*chunk);
  }

 private:
  zelvo_http::BodyStream body_;
};

}  // namespace

zelvo_provider_types::LineStreamPtr body_lines(zelvo_http::BodyStream body) {
  return zelvo_provider_types::response_lines(std::make_unique<BodyChunks>(std::move(body)));
}

}  // namespace zelvo_providers
