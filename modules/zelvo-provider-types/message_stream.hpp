#pragma once

// The stream a provider's reply arrives on: partial messages (deltas) as the service sends
// them and the usage record when it is known, or a failure. Also the usage record itself and
// the collection of a whole stream into one reply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo_provider_types {

// Provider-specific details of a usage record (defined by the providers that fill them; the
// shared layer carries them unread).
struct ProviderUsageDetails;

// When a reply came, in milliseconds from the start of its model call.
struct UsageTiming {
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::uint64_t> elapsed_ms;
  bool operator==(const UsageTiming&) const = default;
};

// The usage record of one reply.
struct ProviderUsage {
  std::string model;  // the model that actually answered
  Usage usage;
  std::optional<double> cost;  // as the provider reported it
  std::optional<CostSource> cost_source;
  std::optional<std::string> request_id;
  std::optional<std::vector<std::string>> finish_reasons;
  std::optional<std::string> response_id;
  // Filled by the reply machine when the provider leaves it unset.
  std::optional<UsageTiming> timing;
  // Immutable and shared between copies; replace it rather than change it. Compared by identity.
  std::shared_ptr<const ProviderUsageDetails> details;

  // What a reply without a usage record of its own gets: model "unknown", no counts.
  static ProviderUsage placeholder() {
    ProviderUsage u;
    u.model = "unknown";
    return u;
  }

  bool operator==(const ProviderUsage&) const = default;
};

// One successful item of a stream: a delta of the reply, its usage, or both.
struct StreamDelta {
  std::optional<Message> message;
  std::optional<ProviderUsage> usage;
  bool operator==(const StreamDelta&) const = default;
};

using MessageStreamItem = std::expected<StreamDelta, ProviderError>;

// An owned asynchronous stream of items. One task awaits `next` at a time; destroying the
// stream releases whatever produces it.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // The next item, or none once the stream has ended (and on every call after that).
  virtual boost::asio::awaitable<std::optional<MessageStreamItem>> next() = 0;
};

using MessageStreamPtr = std::unique_ptr<MessageStream>;

// A stream that yields the given items in order and ends.
MessageStreamPtr message_stream_of(std::vector<MessageStreamItem> items);

// A stream of exactly one item, the message with its usage, for services that answer in one
// piece.
MessageStreamPtr single_message_stream(Message message, ProviderUsage usage);

// The items of `inner`, each usage record naming `model` as its model; messages without usage and
// failures pass unchanged.
MessageStreamPtr with_usage_model(MessageStreamPtr inner, std::string model);

namespace detail {
struct MessageChannelState;
}

// The producing side of a channel-backed stream. A provider hands the stream to its caller and
// keeps feeding this from another task (which may run on another thread). Sends are awaited one
// at a time by one task; the stream ends after the items sent when `finish` is called or the
// sender is destroyed.
class MessageStreamSender {
 public:
  MessageStreamSender() = default;
  MessageStreamSender(MessageStreamSender&&) noexcept = default;
  MessageStreamSender& operator=(MessageStreamSender&& other) noexcept;
  ~MessageStreamSender();

  // Queues an item, waiting while the channel is full. False once the stream has been released
  // (or this sender finished): the producer should stop.
  boost::asio::awaitable<bool> send(MessageStreamItem item);
  // Ends the stream after the items already sent.
  void finish();

 private:
  friend struct MessageChannel;
  explicit MessageStreamSender(std::shared_ptr<detail::MessageChannelState> state);
  std::shared_ptr<detail::MessageChannelState> state_;
};

struct MessageChannel {
  MessageStreamPtr stream;
  MessageStreamSender sender;

  // A stream fed through a bounded channel; `capacity` items may wait before `send` blocks.
  static MessageChannel make(boost::asio::any_io_executor executor, std::size_t capacity = 32);
};

// A whole reply: the collected message and the last usage record.
struct ProviderReply {
  Message message;
  ProviderUsage usage;
  bool operator==(const ProviderReply&) const = default;
};

// Drains a stream into one reply. Deltas are merged into the first message: adjacent text items
// with the same audience are joined, a lone thinking delta continues the last thinking item
// when the signatures allow it, everything else is appended; the last usage record wins. A
// failure item ends the collection with that failure. With usage but no message the reply is an
// empty assistant message; with neither the result is ExecutionError "Stream yielded no message".
boost::asio::awaitable<std::expected<ProviderReply, ProviderError>> collect_stream(MessageStreamPtr stream);

}  // namespace zelvo_provider_types
