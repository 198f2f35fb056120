/*
 * Turns a ByteSource and a ByteSink into a Transport that carries one message per line. Each
 * public call spawns its work onto the strand kept in the shared StreamState, so the buffer, the
 * queue and the flags need no lock. Reads append chunks to one buffer and cut lines out of it;
 * sends queue their bytes, and a single detached writer drains the queue and reports each result
 * through a OneShot. Closing sets `closed` first, and both directions look at it again after
 * waiting on a stream.
 */
#include "zelvo-jsonrpc/stream_transport.hpp"

#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "zelvo-common/hand_back.hpp"
#include "zelvo-jsonrpc/one_shot.hpp"

namespace zelvo_jsonrpc {

namespace {

using SendResult = std::expected<void, TransportError>;
using ReceiveResult = std::expected<std::optional<std::string>, TransportError>;

constexpr std::size_t chunk_bytes = 64 * 1024;

// A write to a pipe whose reader has gone raises SIGPIPE, which ends the process by default;
// ignored, the write fails with EPIPE instead. A handler the program installed is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

struct WriteItem {
  std::string bytes;
  std::shared_ptr<detail::OneShot<SendResult>> done;
};

// Touched only on the strand.
struct StreamState {
  StreamState(const boost::asio::any_io_executor& ex, std::unique_ptr<ByteSource> in, std::unique_ptr<ByteSink> out,
              StreamTransportOptions opts)
      : strand(boost::asio::make_strand(ex)), source(std::move(in)), sink(std::move(out)), options(opts) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::unique_ptr<ByteSource> source;
  std::unique_ptr<ByteSink> sink;
  StreamTransportOptions options;
  bool closed = false;

  // Read side: bytes read and not yet taken start at `head`; no LF before `scanned`.
  std::string buffer;
  // Offsets into `buffer`, with head <= scanned <= buffer.size(). After reading "abc" without an
  // LF, head is 0 and scanned is 3, so the next search starts at the new bytes.
  std::size_t head = 0;
  std::size_t scanned = 0;
  bool skipping = false;  // inside a refused line, up to its LF
  bool eof = false;
  std::vector<char> chunk = std::vector<char>(chunk_bytes);

  // Write side.
  std::deque<WriteItem> queue;
  // True from the spawning of a writer until it finds the queue empty; it keeps a second writer
  // from mixing two messages on the sink.
  bool writing = false;

  void drop_read_bytes() {
    buffer.clear();
    head = scanned = 0;
  }

  // Keeps the buffer from growing with lines already taken, without moving bytes for every line.
  void compact() {
    if (head == buffer.size()) {
      drop_read_bytes();
    } else if (head >= chunk_bytes && head * 2 >= buffer.size()) {
      // Erasing waits until at least half the buffer is taken, so no more bytes move than are
      // dropped. With head at 70000 and 100000 bytes buffered, the last 30000 move to the front;
      // with 200000 buffered, nothing moves yet.
      buffer.erase(0, head);
      scanned -= head;
      head = 0;
    }
  }

  TransportError too_long() const {
    return TransportError{TransportError::Kind::Protocol,
                          "a line from the peer is longer than " + std::to_string(options.max_line_bytes) + " bytes"};
  }

  void close_now() {
    if (closed) return;
    // Set before the streams close, so that a read or write ended by the closing reports the end
    // or Closed instead of an I/O error.
    closed = true;
    source->close();
    sink->close();
  }
};

using State = std::shared_ptr<StreamState>;

boost::asio::awaitable<ReceiveResult> receive_on_strand(State s) {
  for (;;) {
    if (s->closed) co_return std::optional<std::string>{};
    auto lf = s->buffer.find('\n', s->scanned);
    if (lf != std::string::npos) {
      std::size_t start = s->head;
      std::size_t length = lf - start;
      // The line and its LF count as taken before any check, so a refused or blank line is not met
      // again.
      s->head = s->scanned = lf + 1;
      if (s->skipping) {
        s->skipping = false;
        s->compact();
        continue;
      }
      // The LF of this line is already in the buffer, so nothing is left to skip and `skipping`
      // stays false.
      if (length > s->options.max_line_bytes) {
        s->compact();
        co_return std::unexpected(s->too_long());
      }
      std::string_view line(s->buffer.data() + start, length);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (blank(line)) {
        s->compact();
        continue;
      }
      // Copied out first, because compact() may clear or shift the bytes that `line` points to.
      std::string message(line);
      s->compact();
      co_return std::optional<std::string>(std::move(message));
    }
    s->scanned = s->buffer.size();
    std::size_t pending = s->buffer.size() - s->head;
    if (s->skipping) {
      s->drop_read_bytes();
    } else if (pending > s->options.max_line_bytes) {
      // No LF yet and already over the limit: with a limit of 8, nine pending bytes are enough.
      // `skipping` then makes the rest of the line vanish without a second error.
      s->drop_read_bytes();
      s->skipping = true;
      co_return std::unexpected(s->too_long());
    }
    if (s->eof) {
      // A refused line cut off by the end was reported earlier, so only the end is left to report.
      if (s->skipping || pending == 0) {
        s->drop_read_bytes();
        co_return std::optional<std::string>{};
      }
      std::string_view rest(s->buffer.data() + s->head, pending);
      if (rest.ends_with('\r')) rest.remove_suffix(1);
      std::optional<std::string> last;
      if (!blank(rest)) last.emplace(rest);
      s->drop_read_bytes();
      co_return last;
    }
    // The chunk belongs to the shared state, so two receives at once would read into the same
    // memory.
    auto read = co_await s->source->read_some(std::span<char>(s->chunk));
    if (s->closed) co_return std::optional<std::string>{};
    if (!read) {
      if (read.error() == boost::asio::error::eof) {
        s->eof = true;
        continue;
      }
      co_return std::unexpected(TransportError{TransportError::Kind::Io, read.error().message()});
    }
    s->buffer.append(s->chunk.data(), *read);
  }
}

SendResult write_outcome(const StreamState& s, const boost::system::error_code& ec) {
  if (s.closed) return std::unexpected(TransportError{TransportError::Kind::Closed, "connection closed"});
  if (!ec) return {};
  if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset) {
    return std::unexpected(TransportError{TransportError::Kind::Closed, "the peer closed its input"});
  }
  return std::unexpected(TransportError{TransportError::Kind::Io, ec.message()});
}

boost::asio::awaitable<void> write_queue(State s) {
  while (!s->queue.empty()) {
    WriteItem item = std::move(s->queue.front());
    s->queue.pop_front();
    boost::system::error_code ec;
    // Items still queued after a close are not written, but they get their outcome, so no sender
    // is left waiting in take().
    if (!s->closed) ec = co_await s->sink->write_all(item.bytes);
    item.done->set(write_outcome(*s, ec));
  }
  // Nothing suspends between the empty check and this line, so a send on the strand cannot queue
  // an item that this writer misses.
  s->writing = false;
}

boost::asio::awaitable<SendResult> send_on_strand(State s, std::string message) {
  if (s->closed) co_return std::unexpected(TransportError{TransportError::Kind::Closed, "connection closed"});
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  message.push_back('\n');
  auto done = std::make_shared<detail::OneShot<SendResult>>(s->strand);
  s->queue.push_back(WriteItem{std::move(message), done});
  if (!s->writing) {
    s->writing = true;
    // Detached from the send that starts it: the loop also writes other senders' items, and giving
    // up one send does not cut a line in half.
    boost::asio::co_spawn(s->strand, write_queue(s), boost::asio::detached);
  }
  auto sent = co_await done->take();
  co_return sent;
}

boost::asio::awaitable<void> close_on_strand(State s) {
  s->close_now();
  co_return;
}

class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(State state) : state_(std::move(state)) {}
  ~StreamTransport() override {
    // A destructor cannot await, so the close is posted; the copy in the lambda keeps the state
    // alive until it has run.
    boost::asio::post(state_->strand, [s = state_] { s->close_now(); });
  }

  boost::asio::awaitable<std::expected<void, TransportError>> send(std::string message) override {
    // This copy keeps the state alive if the transport is destroyed during the send. It is made
    // when the awaitable starts, so the transport must still exist then.
    State s = state_;
    auto work = send_on_strand(s, std::move(message));
    auto result = co_await boost::asio::co_spawn(s->strand, zelvo_common::with_uncancelled_hand_back(std::move(work)), boost::asio::use_awaitable);
    co_return result;
  }

  boost::asio::awaitable<ReceiveResult> receive() override {
    State s = state_;
    auto work = receive_on_strand(s);
    auto result = co_await boost::asio::co_spawn(s->strand, zelvo_common::with_uncancelled_hand_back(std::move(work)), boost::asio::use_awaitable);
    co_return result;
  }

  boost::asio::awaitable<void> close() override {
    State s = state_;
    auto work = close_on_strand(s);
    co_await boost::asio::co_spawn(s->strand, zelvo_common::with_uncancelled_hand_back(std::move(work)), boost::asio::use_awaitable);
  }

 private:
  State state_;
};

}  // namespace

std::unique_ptr<Transport> make_stream_transport(const boost::asio::any_io_executor& executor,
                                                 std::unique_ptr<ByteSource> source, std::unique_ptr<ByteSink> sink,
                                                 StreamTransportOptions options) {
  ignore_sigpipe_once();
  return std::make_unique<StreamTransport>(
      std::make_shared<StreamState>(executor, std::move(source), std::move(sink), options));
}

}  // namespace zelvo_jsonrpc
