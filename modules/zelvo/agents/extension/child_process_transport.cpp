/*
 * Runs an extension as a child process and carries messages over its stdin and stdout, while its
 * stderr is read by a separate task. That reader logs whole lines and keeps the latest bytes for
 * whoever asks why the process failed. Another task waits for the child's exit and then ends the
 * rest of its group. The transport, its calls in flight and these tasks share the pieces through
 * shared pointers, and a strand orders the work on the child and the error pipe. close() ends
 * everything in order; the destructor can only post a kill.
 */
#include "zelvo/agents/extension/child_process_transport.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/hand_back.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-jsonrpc/stream_transport.hpp"

namespace zelvo::agents::extension {

namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Descriptor = boost::asio::posix::stream_descriptor;
using zelvo_jsonrpc::TransportError;

spdlog::logger& logger() {
  static const auto log = zelvo_common::log_target("zelvo::agents::extension_manager::stdio");
  return *log;
}

// Once the pipe is told to stop, the read in flight ends at once; this only bounds a wait on an
// executor that is no longer run.
constexpr std::chrono::seconds kStopLimit{1};

// Races `done` against a timer; true when it fired first.
boost::asio::awaitable<bool> fired_within(const zelvo_common::CancellationToken& done, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Skips the timer when the token has already fired, so even a limit of zero reports true then.
  if (done.is_cancelled()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await (done.cancelled_or_abandoned() || timer.async_wait(boost::asio::use_awaitable));
  // Asks the token, not which side of the race won, so a token that fires together with the timer
  // still counts.
  co_return done.is_cancelled();
}

// Has two halves: line logging, touched only on the strand, and the kept tail with the outcome,
// guarded by the mutex because text() and stop_keeping() may run elsewhere. done_ fires once, when
// reading is over.
class ErrorOutputReader final : public ErrorOutput, public std::enable_shared_from_this<ErrorOutputReader> {
 public:
  ErrorOutputReader(Strand strand, platform::UniqueFd fd, std::string label, const ChildProcessTransportOptions& options)
      : strand_(std::move(strand)),
        pipe_(strand_, fd.release()),
        label_(std::move(label)),
        kept_limit_(options.error_output_kept_bytes),
        line_limit_(options.error_line_log_bytes) {}

  void start() {
    auto self = shared_from_this();
    // The completion handler holds self, so the reader lives as long as its task. An exception is
    // turned into a Task failure, since otherwise done_ would never fire and text() would run into
    // its limits.
    boost::asio::co_spawn(strand_, read_loop(self), [self](std::exception_ptr failure) {
      if (!failure) return;
      std::string what = "the error output reader failed";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      self->finish(Failure{Failure::Kind::Task, {}, std::move(what)});
    });
  }

  boost::asio::awaitable<std::expected<std::string, Failure>> text(std::chrono::milliseconds limit) override {
    // Waits for the end of the output first. When the limit passes, reading is stopped and given a
    // moment to finish, so the call takes at most about the limit plus kStopLimit and then returns
    // what was kept.
    if (!co_await fired_within(done_, limit)) {
      stop();
      co_await fired_within(done_, kStopLimit);
    }
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    std::string_view kept(kept_);
    if (kept.size() > kept_limit_) {
      kept.remove_prefix(kept.size() - kept_limit_);
      // Start at a character, not inside one.
      for (int i = 0; i < 3 && !kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80; ++i) {
        kept.remove_prefix(1);
      }
    }
    co_return zelvo_common::to_valid_utf8(kept);
  }

  // Only the keeping ends; the pipe is still drained and logged, so the child doesn't block on a
  // full stderr.
  void stop_keeping() override {
    std::lock_guard lock(mutex_);
    keeping_ = false;
    kept_.clear();
    kept_.shrink_to_fit();
  }

  // Ends the reading: the read in flight completes and the task finishes.
  void stop() {
    // Posted because the pipe belongs to the strand, where a read may be pending. The captured
    // self keeps the reader alive until the close has run.
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->pipe_.close(ignored);
    });
  }

 private:
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<ErrorOutputReader> self) {
    std::array<char, 8192> chunk;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await self->pipe_.async_read_some(boost::asio::buffer(chunk),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Bytes are taken before the error is looked at, so none that arrive with it are lost.
      if (n > 0) self->take(std::string_view(chunk.data(), n));
      if (!ec) continue;
      // Logs a last line that had no newline.
      self->flush_line();
      // The aborted and bad-descriptor errors are what closing the pipe in stop() leads to, so
      // they count as a normal end, like end of file.
      if (ec == boost::asio::error::eof || ec == boost::asio::error::operation_aborted ||
          ec == boost::asio::error::bad_descriptor) {
        self->finish(std::nullopt);
      } else {
        self->finish(Failure{Failure::Kind::Read, std::error_code(ec.value(), std::system_category()), {}});
      }
      co_return;
    }
  }

  // On the strand.
  void take(std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      if (keeping_) {
        kept_.append(bytes);
        // Trims only past twice the limit, so most chunks cost no erase. With a limit of 1000,
        // growing beyond 2004 bytes cuts the text to its last 1004; text() does the exact cut.
        if (kept_.size() > 2 * kept_limit_ + 4) kept_.erase(0, kept_.size() - kept_limit_ - 4);
      }
    }
    while (!bytes.empty()) {
      auto lf = bytes.find('\n');
      std::string_view piece = bytes.substr(0, lf);
      if (!cutting_) {
        // Room left in the current line, which may have begun in an earlier chunk. With a limit of
        // 10 and 8 bytes held, a piece of 5 adds 2 and sets cutting_, and the rest is dropped up
        // to the newline.
        std::size_t room = line_limit_ > line_.size() ? line_limit_ - line_.size() : 0;
        line_.append(piece.substr(0, room));
        if (piece.size() > room) cutting_ = true;
      }
      // Without a newline the line stays open and the next chunk continues it.
      if (lf == std::string_view::npos) break;
      flush_line();
      bytes.remove_prefix(lf + 1);
    }
  }

  void flush_line() {
    // Empty lines aren't logged, but a cut line is, even if nothing of it was kept.
    if (line_.empty() && !cutting_) return;
    if (line_.ends_with('\r')) line_.pop_back();
    logger().info("{} stderr: {}{}", label_, zelvo_common::to_valid_utf8(line_), cutting_ ? " [line cut]" : "");
    line_.clear();
    cutting_ = false;
  }

  void finish(std::optional<Failure> failure) {
    {
      std::lock_guard lock(mutex_);
      // The first outcome stands; a later call changes nothing.
      if (done_.is_cancelled()) return;
      failure_ = std::move(failure);
    }
    // Fired after failure_ is stored and the lock released, so a woken text() finds the outcome
    // and can take the mutex.
    done_.cancel();
  }

  // Must be declared before pipe_, which is constructed from it.
  Strand strand_;
  Descriptor pipe_;
  const std::string label_;
  const std::size_t kept_limit_;
  const std::size_t line_limit_;

  // Log side, on the strand only.
  std::string line_;
  bool cutting_ = false;

  std::mutex mutex_;
  std::string kept_;
  bool keeping_ = true;
  std::optional<Failure> failure_;
  zelvo_common::CancellationToken done_;
};

// When the child goes, so does what is left of its group (a background process that still holds
// the pipes), so that the transport sees the end of the stream.
boost::asio::awaitable<void> end_group_on_exit(std::shared_ptr<platform::ChildProcess> child) {
  co_await child->exited();
  // No grace here: the child itself has already exited.
  co_await child->terminate_group(std::chrono::milliseconds(0));
}

boost::asio::awaitable<void> terminate(std::shared_ptr<platform::ChildProcess> child, std::chrono::milliseconds grace) {
  auto status = co_await child->terminate_group(grace);
  logger().debug("extension process ended pid={} status={}", child->pid(), status.display());
}

// Gives a short log label: /usr/bin/node with pid 42 becomes node[42].
std::string label_of(const ProcessCommand& command, int pid) {
  return std::filesystem::path(command.program).filename().string() + "[" + std::to_string(pid) + "]";
}

}  // namespace

// Owned jointly by the transport and its running calls, so a suspended call still has its stream
// after the transport is destroyed.
struct ChildProcessTransport::Parts {
  explicit Parts(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::shared_ptr<platform::ChildProcess> child;
  std::unique_ptr<zelvo_jsonrpc::Transport> stream;
  std::shared_ptr<ErrorOutputReader> errors;
  ChildProcessTransportOptions options;
  // Set by whichever comes first, close() or the destructor, so the group is ended by only one of
  // them.
  std::atomic<bool> closed{false};
};

ChildProcessTransport::ChildProcessTransport(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}

ChildProcessTransport::~ChildProcessTransport() {
  if (!parts_->closed.exchange(true)) {
    // A destructor can't wait, so the kill is posted to the strand with its own reference to the
    // child, and no grace is given.
    boost::asio::post(parts_->strand, [child = parts_->child] { child->signal_group(SIGKILL); });
  }
}

boost::asio::awaitable<std::expected<std::unique_ptr<ChildProcessTransport>, std::error_code>>
ChildProcessTransport::start(ProcessCommand command, ChildProcessTransportOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  Strand strand = boost::asio::make_strand(executor);

  platform::ChildProcessSpec spec{.program = command.program, .args = command.args,
                                  .environment = platform::environment_snapshot(), .working_dir = command.working_dir};
  // The command's variables are laid over the inherited environment and win where a name is in
  // both.
  for (auto& [name, value] : command.env) spec.environment.insert_or_assign(name, value);
  auto started = co_await platform::ChildProcess::spawn(strand, std::move(spec));
  if (!started) co_return std::unexpected(started.error());

  auto parts = std::make_shared<Parts>(strand);
  parts->options = options;
  parts->child = std::make_shared<platform::ChildProcess>(std::move(*started));
  auto& child = *parts->child;
  logger().debug("extension process started pid={} program={}", child.pid(), zelvo_common::debug_quoted(command.program));

  // release() hands the file descriptor over, so from here only the stream descriptor closes it.
  Descriptor out(executor, child.take_stdout().release());
  Descriptor in(executor, child.take_stdin().release());
  parts->stream = zelvo_jsonrpc::make_stream_transport(
      executor, std::make_unique<zelvo_jsonrpc::AsioByteSource<Descriptor>>(std::move(out)),
      std::make_unique<zelvo_jsonrpc::AsioByteSink<Descriptor>>(std::move(in)),
      zelvo_jsonrpc::StreamTransportOptions{.max_line_bytes = options.max_line_bytes});
  parts->errors = std::make_shared<ErrorOutputReader>(strand, child.take_stderr(), label_of(command, child.pid()), options);
  parts->errors->start();
  // Detached, with its own reference to the child, so the watch goes on without the transport.
  boost::asio::co_spawn(strand, end_group_on_exit(parts->child), boost::asio::detached);
  co_return std::unique_ptr<ChildProcessTransport>(new ChildProcessTransport(std::move(parts)));
}

boost::asio::awaitable<std::expected<void, TransportError>> ChildProcessTransport::send(std::string message) {
  // The local reference keeps the stream alive while the call is suspended.
  auto parts = parts_;
  auto sent = co_await parts->stream->send(std::move(message));
  co_return sent;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> ChildProcessTransport::receive() {
  auto parts = parts_;
  auto received = co_await parts->stream->receive();
  co_return received;
}

boost::asio::awaitable<void> ChildProcessTransport::close() {
  auto parts = parts_;
  // A second call returns at once, without waiting for the first to finish.
  if (parts->closed.exchange(true)) co_return;
  // The stream is closed before the group is terminated; the processes then have terminate_grace
  // to go.
  co_await parts->stream->close();
  auto ending = terminate(parts->child, parts->options.terminate_grace);
  // Run on the strand because the exit watcher uses the same child there.
  co_await boost::asio::co_spawn(parts->strand, zelvo_common::with_uncancelled_hand_back(std::move(ending)),
                                 boost::asio::use_awaitable);
  // The group is gone, so the error output ends at once unless something outside it holds the
  // pipe; its last lines reach the log before close() returns.
  co_await parts->errors->text(std::chrono::seconds(1));
}

int ChildProcessTransport::pid() const { return parts_->child->pid(); }

// Shared, so the caller can still read the error text after the transport is gone.
std::shared_ptr<ErrorOutput> ChildProcessTransport::error_output() const { return parts_->errors; }

}  // namespace zelvo::agents::extension
