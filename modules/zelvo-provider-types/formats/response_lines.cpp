/*
 * Cuts a response body that arrives in arbitrary chunks into text lines, delivered on demand.
 * BodyLines feeds the chunks to a LineSplitter, queues the completed lines and checks each for
 * UTF-8 as it is handed out; at the end of the body the splitter's leftover becomes the last line.
 * LinesOf offers the same interface over a ready list. In both, an error is the last item
 * delivered.
 */
#include "zelvo-provider-types/formats/response_lines.hpp"

#include <deque>

#include "zelvo-common/unicode.hpp"

namespace zelvo_provider_types {

namespace {

std::string without_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class BodyLines final : public LineStream {
 public:
  explicit BodyLines(ByteChunkSourcePtr body) : body_(std::move(body)) {}

  boost::asio::awaitable<std::optional<LineItem>> next() override {
    while (ready_.empty() && !ended_) {
      auto chunk = co_await body_->next();
      if (!chunk) {
        ended_ = true;
        // The queue is empty whenever the body is read, so this error overtakes no line; an
        // unfinished line in the splitter is dropped.
        co_return std::optional<LineItem>(std::unexpected(std::move(chunk.error())));
      }
      if (!*chunk) {
        ended_ = true;
        if (auto last = splitter_.finish()) ready_.push_back(std::move(*last));
        break;
      }
      std::vector<std::string> lines;
      // On failure, lines completed earlier in the same chunk are discarded too, as they have not
      // been queued yet.
      if (!splitter_.feed(**chunk, lines)) {
        failed_ = true;
        ended_ = true;
        ready_.clear();
        co_return std::optional<LineItem>(std::unexpected(ProviderError::request_failed(line_too_long_text())));
      }
      for (auto& line : lines) ready_.push_back(std::move(line));
    }
    if (ready_.empty() || failed_) co_return std::nullopt;
    std::string line = std::move(ready_.front());
    ready_.pop_front();
    // Checked on whole lines because a chunk border may fall inside a multi-byte character.
    if (!zelvo_common::is_valid_utf8(line)) {
      failed_ = true;
      ended_ = true;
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

class LinesOf final : public LineStream {
 public:
  explicit LinesOf(std::vector<LineItem> items) : items_(std::move(items)) {}

  boost::asio::awaitable<std::optional<LineItem>> next() override {
    if (next_ >= items_.size()) co_return std::nullopt;
    LineItem item = std::move(items_[next_++]);
    // Jumping past the end makes items listed after an error unreachable.
    if (!item) next_ = items_.size();
    co_return std::optional<LineItem>(std::move(item));
  }

 private:
  std::vector<LineItem> items_;
  std::size_t next_ = 0;
};

}  // namespace

std::string line_too_long_text() {
  return "Provider response line exceeds the " + std::to_string(LineSplitter::kMaxLineBytes) + " byte limit";
}

// With "ab" held, the chunk "c\r\nde" gives the line "abc" and leaves "de" held. A carriage return
// that ends one chunk is still removed when the next begins with the line feed, since it is
// stripped from the joined line.
bool LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
    if (partial_.size() + (lf - start) > kMaxLineBytes) return false;
    if (partial_.empty()) {
      out.push_back(without_cr(std::string(chunk.substr(start, lf - start))));
    } else {
      partial_.append(chunk.substr(start, lf - start));
      out.push_back(without_cr(std::move(partial_)));
      partial_.clear();
    }
    start = lf + 1;
  }
  if (partial_.size() + (chunk.size() - start) > kMaxLineBytes) return false;
  partial_.append(chunk.substr(start));
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  // Nothing is held when the body ended with a line feed, so no extra blank line appears.
  if (partial_.empty()) return std::nullopt;
  std::string last = std::move(partial_);
  partial_.clear();
  return last;
}

LineStreamPtr response_lines(ByteChunkSourcePtr body) { return std::make_unique<BodyLines>(std::move(body)); }

LineStreamPtr line_stream_of(std::vector<LineItem> items) { return std::make_unique<LinesOf>(std::move(items)); }

}  // namespace zelvo_provider_types
