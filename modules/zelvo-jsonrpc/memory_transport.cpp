/*
 * Carries strings between two in-process ends over a pair of mutex-guarded queues, one per
 * direction. Each end writes into one queue and reads from the other, so a queue is shared by the
 * writer on one side and the reader on the other. A send appends and then signals; a receive
 * checks the queue and waits for the signal when there is nothing to take. Closing marks both
 * queues from the closing end's side and signals both.
 */
#include "zelvo-jsonrpc/memory_transport.hpp"

#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo_jsonrpc {

namespace {

// One direction: messages from the writing end to the reading end.
struct Pipe {
  explicit Pipe(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}

  std::mutex mutex;
  std::deque<std::string> messages;
  bool writer_closed = false;  // the reader sees the end once the queue is drained
  bool reader_closed = false;  // sends fail; a waiting receive ends at once
  // One pending wake-up at most; the reader looks at the queue after each.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  // When the channel is full try_send fails, which loses nothing: the wake-up already stored sends
  // the reader back to the queue. A signal given between the reader's check and its wait stays
  // stored for that wait.
  void notify() { wake.try_send(boost::system::error_code{}); }
};

class MemoryTransport final : public Transport {
 public:
  MemoryTransport(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryTransport() override { shut(); }

  boost::asio::awaitable<std::expected<void, TransportError>> send(std::string message) override {
    {
      std::lock_guard lock(out_->mutex);
      if (out_->writer_closed || out_->reader_closed) {
        co_return std::unexpected(TransportError{TransportError::Kind::Closed, "connection closed"});
      }
      out_->messages.push_back(std::move(message));
    }
    out_->notify();
    co_return std::expected<void, TransportError>{};
  }

  boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> receive() override {
    // The local copy keeps the pipe alive while this coroutine is suspended, even if the transport
    // is destroyed meanwhile; past this line no member is touched.
    auto in = in_;
    for (;;) {
      {
        std::lock_guard lock(in->mutex);
        if (in->reader_closed) co_return std::optional<std::string>{};
        if (!in->messages.empty()) {
          std::string message = std::move(in->messages.front());
          in->messages.pop_front();
          co_return std::optional<std::string>(std::move(message));
        }
        // Looked at after the queue, so messages sent before the writer closed are still taken
        // first.
        if (in->writer_closed) co_return std::optional<std::string>{};
      }
      boost::system::error_code ec;
      co_await in->wake.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
    }
  }

  boost::asio::awaitable<void> close() override {
    shut();
    co_return;
  }

 private:
  void shut() {
    {
      // The two locks are taken one after the other, not nested, so two ends closing at once
      // cannot deadlock.
      std::lock_guard lock(out_->mutex);
      out_->writer_closed = true;
    }
    out_->notify();
    {
      std::lock_guard lock(in_->mutex);
      in_->reader_closed = true;
      in_->messages.clear();
    }
    in_->notify();
  }

  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> make_memory_transport_pair(
    const boost::asio::any_io_executor& executor) {
  auto a_to_b = std::make_shared<Pipe>(executor);
  auto b_to_a = std::make_shared<Pipe>(executor);
  return {std::make_unique<MemoryTransport>(b_to_a, a_to_b), std::make_unique<MemoryTransport>(a_to_b, b_to_a)};
}

}  // namespace zelvo_jsonrpc
