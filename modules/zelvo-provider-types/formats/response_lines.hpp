#pragma once

// The line framing of a streamed response body: lines split at line feeds (a carriage return
// before the line feed removed, no length limit), the last line without a line feed delivered at
// the end, a line that is not UTF-8 an error. After an error the stream ends.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {

// One line without its terminator, or a read error of the body.
using LineItem = std::expected<std::string, ProviderError>;

// An owned asynchronous stream of lines, awaited by one task at a time.
class LineStream {
 public:
  virtual ~LineStream() = default;
  // The next line or error; none once the stream has ended (and on every call after that).
  virtual boost::asio::awaitable<std::optional<LineItem>> next() = 0;
};
using LineStreamPtr = std::unique_ptr<LineStream>;

// The bytes of a body as they arrive, in chunks cut anywhere.
class ByteChunkSource {
 public:
  virtual ~ByteChunkSource() = default;
  // The next chunk (it may be empty), none at the end of the body, or the read error.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() = 0;
};
using ByteChunkSourcePtr = std::unique_ptr<ByteChunkSource>;

// The incremental splitter behind response_lines, for callers that have the chunks at hand.
class LineSplitter {
 public:
  // No event of a model service comes near this; a body that keeps a line open past it is
  // refused instead of growing without bound.
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

  // Appends the lines the chunk completes to `out`. False when a line, finished or not, has
  // passed kMaxLineBytes; the splitter is then of no further use.
  [[nodiscard]] bool feed(std::string_view chunk, std::vector<std::string>& out);
  // The last line when the body did not end with a line feed.
  std::optional<std::string> finish();

 private:
  std::string partial_;
};

inline constexpr std::string_view kNotUtf8Line = "Unable to decode input as UTF8";
// RequestFailed text of a line longer than LineSplitter::kMaxLineBytes.
std::string line_too_long_text();

// The lines of a body; a line that is not valid UTF-8 is the error RequestFailed
// "Unable to decode input as UTF8", a line over the limit is RequestFailed too, and a read error
// of the body is passed on as it came.
LineStreamPtr response_lines(ByteChunkSourcePtr body);

// A stream that yields the given items in order and ends (after an error item, it ends there).
LineStreamPtr line_stream_of(std::vector<LineItem> items);

}  // namespace zelvo_provider_types
