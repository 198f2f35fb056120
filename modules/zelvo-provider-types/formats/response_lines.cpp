#include "zelvo-provider-types/formats/response_lines.hpp"

#include <deque>
#include <utility>

#include "zelvo-common/unicode.hpp"

namespace zelvo_provider_types {

namespace asio = boost::asio;

namespace {

std::string without_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
  for (;;) {
    const auto end = chunk.find('\n');
    if (end == std::string_view::npos) break;
    if (partial_.empty()) {
      out.push_back(without_cr(std::string(chunk.substr(0, end))));
    } else {
      partial_.append(chunk.substr(0, end));
      out.push_back(without_cr(std::exchange(partial_, std::string())));
    }
    chunk.remove_prefix(end + 1);
  }
  partial_.append(chunk);
}

std::optional<std::string> LineSplitter::finish() {
  if (partial_.empty()) return std::nullopt;
  // A last line without its line feed keeps a carriage return it ends with, as it ended no line.
  return std::exchange(partial_, std::string());
}

namespace {

class BodyLines final : public LineStream {
 public:
  explicit BodyLines(ByteChunkSourcePtr body) : body_(std::move(body)) {}

  asio::awaitable<std::optional<LineItem>> next() override {
    while (ready_.empty() && !ended_) {
      auto chunk = co_await body_->next();
      if (!chunk) {
        ended_ = true;
        body_.reset();
        co_return std::optional<LineItem>(std::unexpected(std::move(chunk.error())));
      }
      if (!*chunk) {
        ended_ = true;
        body_.reset();
        if (auto last = splitter_.finish()) ready_.push_back(std::move(*last));
        break;
      }
      std::vector<std::string> lines;
      splitter_.feed(**chunk, lines);
      for (auto& line : lines) ready_.push_back(std::move(line));
    }
    if (failed_ || ready_.empty()) co_return std::nullopt;
    std::string line = std::move(ready_.front());
    ready_.pop_front();
    if (!zelvo_common::is_valid_utf8(line)) {
      failed_ = true;
      ended_ = true;
      body_.reset();
      ready_.clear();
      co_return std::optional<LineItem>(std::unexpected(ProviderError::request_failed(std::string(kNotUtf8Line))));
    }
    co_return std::optional<LineItem>(std::move(line));
  }

 private:
  ByteChunkSourcePtr body_;
  LineSplitter splitter_;
  std::deque<std::string> ready_;
  bool ended_ = false;
  bool failed_ = false;
};

class GivenLines final : public LineStream {
 public:
  explicit GivenLines(std::vector<LineItem> lines) : lines_(std::move(lines)) {}

  asio::awaitable<std::optional<LineItem>> next() override {
    if (next_ >= lines_.size()) co_return std::nullopt;
    LineItem line = std::move(lines_[next_++]);
    if (!line) next_ = lines_.size();
    co_return std::optional<LineItem>(std::move(line));
  }

 private:
  std::vector<LineItem> lines_;
  std::size_t next_ = 0;
};

}  // namespace

LineStreamPtr response_lines(ByteChunkSourcePtr body) { return std::make_unique<BodyLines>(std::move(body)); }

LineStreamPtr line_stream_of(std::vector<LineItem> lines) { return std::make_unique<GivenLines>(std::move(lines)); }

}  // namespace zelvo_provider_types
