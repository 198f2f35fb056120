#pragma once

// The lines of a streamed response body, as the OpenAI-family stream converters read them: split
// at line feeds, a carriage return before the line feed removed, no length limit, a last line
// without a line feed delivered at the end. A line that is not UTF-8 ends the stream with an
// error, and so does a read error of the body.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {

using LineItem = std::expected<std::string, ProviderError>;

// A pull stream of lines. One task awaits `next` at a time; none once the stream has ended.
class LineStream {
 public:
  virtual ~LineStream() = default;
  virtual boost::asio::awaitable<std::optional<LineItem>> next() = 0;
};
using LineStreamPtr = std::unique_ptr<LineStream>;

// Where the body's bytes come from: the next chunk as it arrived, none at the end.
class ByteChunkSource {
 public:
  virtual ~ByteChunkSource() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> next() = 0;
};
using ByteChunkSourcePtr = std::unique_ptr<ByteChunkSource>;

// The line framing on its own, for chunks cut anywhere.
class LineSplitter {
 public:
  // Appends the lines that `chunk` completes.
  void feed(std::string_view chunk, std::vector<std::string>& out);
  // The last line when the body did not end in a line feed.
  std::optional<std::string> finish();

 private:
  std::string partial_;
};

// A line that is not valid UTF-8 ends the lines with RequestFailed and this text.
inline constexpr std::string_view kNotUtf8Line = "Unable to decode input as UTF8";

LineStreamPtr response_lines(ByteChunkSourcePtr body);
// The given lines (or errors) in order, for bodies read whole.
LineStreamPtr line_stream_of(std::vector<LineItem> lines);

}  // namespace zelvo_provider_types
