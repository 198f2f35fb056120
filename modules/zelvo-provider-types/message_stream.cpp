#include "zelvo-provider-types/message_stream.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_provider_types {

namespace asio = boost::asio;

namespace {

class ItemsStream final : public MessageStream {
 public:
  explicit ItemsStream(std::vector<MessageStreamItem> items) : items_(std::move(items)) {}

  asio::awaitable<std::optional<MessageStreamItem>> next() override {
    if (next_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[next_++]);
  }

 private:
  std::vector<MessageStreamItem> items_;
  std::size_t next_ = 0;
};

}  // namespace

MessageStreamPtr message_stream_of(std::vector<MessageStreamItem> items) {
  return std::make_unique<ItemsStream>(std::move(items));
}

MessageStreamPtr single_message_stream(Message message, ProviderUsage usage) {
  std::vector<MessageStreamItem> items;
  items.emplace_back(StreamDelta{std::move(message), std::move(usage)});
  return message_stream_of(std::move(items));
}

// --- channel-backed stream ---------------------------------------------------------------------

namespace detail {

// None on the channel marks the end, so that items already buffered are still delivered (closing
// an Asio channel drops its buffer).
using ChannelPayload = std::optional<MessageStreamItem>;

struct MessageChannelState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChannelPayload)>;

  MessageChannelState(asio::any_io_executor executor, std::size_t capacity) : channel(std::move(executor), capacity) {}

  Channel channel;
  // Set when the sender is done. The end marker cannot always be queued (the buffer may be
  // full), so the reader also ends on an empty channel once this is set.
  std::atomic<bool> finished{false};
  // Orders the reader's cancel-and-close against the start of a waiting send: a send started
  // between the two would otherwise wait forever on the closed channel.
  std::mutex close_mutex;
};

}  // namespace detail

namespace {

using detail::ChannelPayload;
using detail::MessageChannelState;

class ChannelStream final : public MessageStream {
 public:
  explicit ChannelStream(std::shared_ptr<MessageChannelState> state) : state_(std::move(state)) {}

  ~ChannelStream() override {
    std::lock_guard lock(state_->close_mutex);
    state_->channel.cancel();  // wakes a waiting send with an error
    state_->channel.close();   // fails every later one
  }

  asio::awaitable<std::optional<MessageStreamItem>> next() override {
    if (ended_) co_return std::nullopt;
    ChannelPayload payload;
    if (!try_take(payload)) {
      if (state_->finished.load(std::memory_order_acquire)) {
        // Everything the sender sent is queued by now.
        if (!try_take(payload)) payload.reset();
      } else {
        // Throws when this await is cancelled.
        payload = co_await state_->channel.async_receive(asio::use_awaitable);
      }
    }
    if (!payload) ended_ = true;
    co_return payload;
  }

 private:
  bool try_take(ChannelPayload& out) {
    return state_->channel.try_receive([&out](boost::system::error_code, ChannelPayload p) { out = std::move(p); });
  }

  std::shared_ptr<MessageChannelState> state_;
  bool ended_ = false;
};

}  // namespace

MessageStreamSender::MessageStreamSender(std::shared_ptr<detail::MessageChannelState> state)
    : state_(std::move(state)) {}

MessageStreamSender& MessageStreamSender::operator=(MessageStreamSender&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

MessageStreamSender::~MessageStreamSender() { finish(); }

void MessageStreamSender::finish() {
  if (!state_) return;
  state_->finished.store(true, std::memory_order_release);
  state_->channel.try_send(boost::system::error_code{}, ChannelPayload{});
  state_.reset();
}

asio::awaitable<bool> MessageStreamSender::send(MessageStreamItem item) {
  auto state = state_;  // the channel outlives this call even if the sender is moved meanwhile
  if (!state) co_return false;
  ChannelPayload payload(std::move(item));
  if (state->channel.try_send(boost::system::error_code{}, std::move(payload))) co_return true;
  // Full (or released): wait for room, starting the send under the close mutex.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [](auto handler, MessageChannelState* s, ChannelPayload* p) {
        std::lock_guard lock(s->close_mutex);
        s->channel.async_send(boost::system::error_code{}, std::move(*p), std::move(handler));
      },
      token, state.get(), &payload);
  co_return !ec;
}

MessageChannel MessageChannel::make(asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<MessageChannelState>(std::move(executor), capacity == 0 ? 1 : capacity);
  MessageChannel channel{std::make_unique<ChannelStream>(state), MessageStreamSender(state)};
  return channel;
}

// --- collection --------------------------------------------------------------------------------

namespace {

// Adds a later delta's content to the held message; its id, role, time and metadata are dropped.
void merge_delta(Message& held, Message&& delta) {
  const bool lone_item = delta.content.size() == 1;
  for (auto& item : delta.content)
    if (!join_with_last_item(held.content, item, lone_item)) held.content.push_back(std::move(item));
}

}  // namespace

asio::awaitable<std::expected<ProviderReply, ProviderError>> collect_stream(MessageStreamPtr stream) {
  std::optional<Message> held;
  std::optional<ProviderUsage> usage;
  while (auto item = co_await stream->next()) {
    if (!item->has_value()) {
      stream.reset();
      co_return std::unexpected(std::move(item->error()));
    }
    auto& delta = **item;
    if (delta.message) {
      if (held) {
        merge_delta(*held, std::move(*delta.message));
      } else {
        held = std::move(delta.message);
      }
    }
    if (delta.usage) usage = std::move(delta.usage);
  }
  stream.reset();
  if (held) co_return ProviderReply{std::move(*held), usage ? std::move(*usage) : ProviderUsage::placeholder()};
  if (usage) co_return ProviderReply{new_assistant_message(), std::move(*usage)};
  co_return std::unexpected(ProviderError::execution_error("Stream yielded no message"));
}

namespace {

class UsageModelStream final : public MessageStream {
 public:
  UsageModelStream(MessageStreamPtr inner, std::string model) : inner_(std::move(inner)), model_(std::move(model)) {}
  boost::asio::awaitable<std::optional<MessageStreamItem>> next() override {
    auto item = co_await inner_->next();
    if (item && *item && (*item)->usage) (*item)->usage->model = model_;
    co_return item;
  }

 private:
  MessageStreamPtr inner_;
  std::string model_;
};

}  // namespace

MessageStreamPtr with_usage_model(MessageStreamPtr inner, std::string model) {
  return std::make_unique<UsageModelStream>(std::move(inner), std::move(model));
}

}  // namespace zelvo_provider_types
