#include "zelvo/agents/platform_extensions/developer/live_output.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_table.hpp"

namespace zelvo::developer {

constexpr std::array<std::string_view, 2> kStreamNames = {"stdout", "stderr"};

constexpr auto describe(zelvo_common::Described<ShellOutputStream>) {
  return zelvo_common::table::enumeration<ShellOutputStream>(kStreamNames);
}
constexpr auto describe(zelvo_common::Described<ShellOutputNotificationChunk>) {
  using namespace zelvo_common::table;
  return record<ShellOutputNotificationChunk>("struct ShellOutputNotificationChunk",
                                              required("stream", &ShellOutputNotificationChunk::stream),
                                              required("output", &ShellOutputNotificationChunk::output));
}
constexpr auto describe(zelvo_common::Described<ShellOutputNotificationParams>) {
  using namespace zelvo_common::table;
  return record<ShellOutputNotificationParams>("struct ShellOutputNotificationParams",
                                               required("sequence", &ShellOutputNotificationParams::sequence),
                                               required("chunks", &ShellOutputNotificationParams::chunks),
                                               required("truncated", &ShellOutputNotificationParams::truncated));
}

void write_json(zelvo_common::JsonWriter& w, const ShellOutputNotificationParams& params) {
  zelvo_common::write_described(w, params);
}

nlohmann::ordered_json to_json(const ShellOutputNotificationParams& params) {
  return zelvo_common::to_json_value(params);
}

std::expected<ShellOutputNotificationParams, std::string> read_shell_output_notification(
    const nlohmann::ordered_json& params) {
  auto document = zelvo_common::JsonNode::from_json(params);
  auto read = zelvo_common::read_described<ShellOutputNotificationParams>(document);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

void send_live_output(LiveOutputBatcher& batcher, std::vector<ShellOutputNotificationChunk> chunks, bool truncated) {
  ++batcher.sequence;
  ShellOutputNotificationParams params{batcher.sequence, std::move(chunks), truncated};
  nlohmann::ordered_json json;
  try {
    json = to_json(params);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  batcher.sender.try_send(zelvo_mcp::ServerNotification{std::string(kShellOutputMethod), std::move(json)});
}

void flush_live_output(LiveOutputBatcher& batcher) {
  if (batcher.pending.empty()) return;
  batcher.pending_bytes = 0;
  send_live_output(batcher, std::exchange(batcher.pending, {}), false);
}

void stop_live_output(LiveOutputBatcher& batcher) {
  if (batcher.stopped) return;
  flush_live_output(batcher);
  batcher.stopped = true;
  send_live_output(batcher, {}, true);
}

bool push_live_line(LiveOutputBatcher& batcher, ShellOutputStream stream, std::string_view line) {
  if (batcher.stopped) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t n = line.size() + 1;
  if (batcher.total_bytes + n > kLiveOutputBudget) {
    stop_live_output(batcher);
    return true;
  }
  batcher.total_bytes += n;
  batcher.pending_bytes += n;
  if (batcher.pending.empty() || batcher.pending.back().stream != stream) {
    batcher.pending.push_back({stream, std::string()});
  }
  auto& output = batcher.pending.back().output;
  output.append(line);
  output += '\n';
  if (batcher.flushed_once && batcher.pending_bytes < kLiveFlushBytes) return false;
  batcher.flushed_once = true;
  flush_live_output(batcher);
  return true;
}

void CollectionStop::request() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    action = action_;
  }
  if (action) action();
}

bool CollectionStop::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void CollectionStop::on_request(std::function<void()> action) {
  bool already = false;
  {
    std::lock_guard lock(mutex_);
    action_ = action;
    already = requested_;
  }
  if (already) action();
}

void CollectionStop::clear() {
  std::lock_guard lock(mutex_);
  action_ = nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this takes its place in the combined text while it is still being read, and
// its bytes go there as they arrive, so that a huge line is never copied whole at its end.
constexpr std::uint64_t kPinBytes = 64 * 1024;

struct StreamReader;

// What the two pumps and the ticker of one collection share; all three run on the collection's
// executor, one handler at a time. Chunk processing holds `processing`, so that lines go into the
// combined text whole, never interleaved with the other stream's. Stopping never cancels the
// coroutines themselves: it cancels their waits on the pipes and the timer, and they return.
struct Collection {
  Collection(std::shared_ptr<ShellTexts> t, std::optional<zelvo_mcp::NotificationSender> live,
             const std::filesystem::path& spill_dir)
      : texts(std::move(t)), deferred(std::make_unique<ShellText>(spill_dir)), spill_dir(spill_dir) {
    if (live) batcher.emplace(std::move(*live));
  }

  std::shared_ptr<ShellTexts> texts;
  std::optional<LiveOutputBatcher> batcher;
  zelvo_common::AsyncMutex processing;
  bool combined_has_line = false;
  Clock::time_point next_tick = Clock::now() + kLiveFlushInterval;

  // The reader whose open line is already in the combined text; lines the other stream completes
  // meanwhile wait in `deferred` and follow it.
  StreamReader* pinned = nullptr;
  std::unique_ptr<ShellText> deferred;
  bool deferred_has_line = false;
  std::filesystem::path spill_dir;

  int pumps_left = 2;
  bool stopped = false;
  std::optional<std::string> failure;
  std::vector<boost::asio::posix::stream_descriptor*> pipes;
  boost::asio::steady_timer* timer = nullptr;

  void restart_ticks() { next_tick = Clock::now() + kLiveFlushInterval; }

  // Ends every wait: the pumps and the ticker return at their next step.
  void halt() {
    for (auto* pipe : pipes) {
      boost::system::error_code ignored;
      pipe->cancel(ignored);
    }
    if (timer) timer->cancel();
  }

  // Lines [start, end) of `source`, completed now: into the combined text, or after the pinned line.
  boost::asio::awaitable<void> add_lines(ShellText& source, std::uint64_t start, std::uint64_t end) {
    const bool behind = pinned != nullptr;
    ShellText& target = behind ? *deferred : texts->combined;
    bool& has_line = behind ? deferred_has_line : combined_has_line;
    if (has_line) co_await target.append("\n");
    has_line = true;
    co_await target.append_from(source, start, end - start);
  }

  // The open line [start, end) of `source` becomes the pinned line.
  boost::asio::awaitable<void> pin(StreamReader* reader, ShellText& source, std::uint64_t start, std::uint64_t end) {
    if (combined_has_line) co_await texts->combined.append("\n");
    combined_has_line = true;
    pinned = reader;
    co_await texts->combined.append_from(source, start, end - start);
  }

  // The pinned line ended: the lines held behind it follow it.
  boost::asio::awaitable<void> unpin() {
    pinned = nullptr;
    if (!deferred_has_line) co_return;
    auto held = std::exchange(deferred, std::make_unique<ShellText>(spill_dir));
    deferred_has_line = false;
    co_await texts->combined.append("\n");
    co_await texts->combined.append_from(*held, 0, held->size());
  }
};

// One stream's side: the decoder and the line being read.
struct StreamReader {
  StreamReader(ShellOutputStream s, ShellText& t) : stream(s), text(t) {}

  ShellOutputStream stream;
  ShellText& text;
  Utf8StreamDecoder decoder;
  bool line_open = false;
  bool any_line = false;
  std::uint64_t line_start = 0;
  // The open line for live output, until it is over the budget (then only the fact is kept).
  std::string live_line;
  bool live_over_budget = false;
  std::string decoded;
  std::string added;
  std::string pinned_part;

  void live_append(Collection& c, std::string_view piece) {
    if (!c.batcher || c.batcher->stopped || live_over_budget) return;
    // One byte of slack for a carriage return that push_live_line drops.
    if (live_line.size() + piece.size() > c.batcher->budget_left() + 1) {
      live_over_budget = true;
      live_line = std::string();
      return;
    }
    live_line.append(piece);
  }

  void live_line_done(Collection& c) {
    if (!c.batcher) return;
    bool sent = false;
    if (live_over_budget) {
      sent = !c.batcher->stopped;
      stop_live_output(*c.batcher);
    } else {
      sent = push_live_line(*c.batcher, stream, live_line);
    }
    if (sent) c.restart_ticks();
    live_line.clear();
    live_over_budget = false;
  }

  // Feeds decoded text: the stream's text gets it at once (line feeds between lines), the
  // combined text every line completed by it, and live output each such line.
  boost::asio::awaitable<void> feed(Collection& c, std::string_view d, bool at_end) {
    added.clear();
    pinned_part.clear();
    const std::uint64_t base = text.size();
    std::optional<std::uint64_t> done_start;
    std::uint64_t done_end = 0;
    bool unpin = false;
    auto close_line = [&] {
      if (c.pinned == this && !unpin) {
        unpin = true;
      } else {
        if (!done_start) done_start = line_start;
        done_end = base + added.size();
      }
      live_line_done(c);
      line_open = false;
    };
    std::size_t pos = 0;
    while (pos < d.size()) {
      if (!line_open) {
        if (any_line) added += '\n';
        any_line = true;
        line_open = true;
        line_start = base + added.size();
      }
      const std::size_t lf = d.find('\n', pos);
      const std::string_view piece = d.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      added.append(piece);
      live_append(c, piece);
      if (c.pinned == this && !unpin) pinned_part.append(piece);
      if (lf == std::string_view::npos) break;
      close_line();
      pos = lf + 1;
    }
    if (at_end && line_open) close_line();
    co_await text.append(added);
    if (!pinned_part.empty()) co_await c.texts->combined.append(pinned_part);
    if (unpin) co_await c.unpin();
    if (done_start) co_await c.add_lines(text, *done_start, done_end);
    if (line_open && c.pinned == nullptr && text.size() - line_start > kPinBytes) {
      co_await c.pin(this, text, line_start, text.size());
    }
  }
};

boost::asio::awaitable<void> pump(std::shared_ptr<Collection> c, StreamReader& reader, platform::UniqueFd fd) {
  boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor, fd.release());
  c->pipes.push_back(&pipe);
  std::string buffer(kPipeReadSize, '\0');
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!c->stopped && !c->failure) {
      n = co_await pipe.async_read_some(boost::asio::buffer(buffer),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    auto guard = co_await c->processing.lock();
    if (c->stopped || c->failure) break;
    if (ec && ec != boost::asio::error::eof) {
      c->failure = ec.message();
      c->halt();
      break;
    }
    reader.decoded.clear();
    if (ec == boost::asio::error::eof || n == 0) {
      reader.decoder.finish(reader.decoded);
      co_await reader.feed(*c, reader.decoded, true);
      break;
    }
    reader.decoder.decode(std::string_view(buffer.data(), n), reader.decoded);
    co_await reader.feed(*c, reader.decoded, false);
  }
  std::erase(c->pipes, &pipe);
  if (--c->pumps_left == 0 && c->timer) c->timer->cancel();
}

// Flushes pending live output every 150 ms; a notification sent meanwhile moves the next tick
// 150 ms past it, and ticks missed are skipped. Ends with the pumps.
boost::asio::awaitable<void> tick(std::shared_ptr<Collection> c) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  c->timer = &timer;
  while (c->pumps_left > 0 && !c->stopped && !c->failure) {
    timer.expires_at(c->next_tick);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) continue;
    const auto now = Clock::now();
    if (now < c->next_tick) continue;
    while (c->next_tick <= now) c->next_tick += kLiveFlushInterval;
    if (c->batcher && !c->stopped) flush_live_output(*c->batcher);
  }
  c->timer = nullptr;
}

}  // namespace

boost::asio::awaitable<CollectionEnd> collect_shell_output(platform::UniqueFd stdout_pipe,
                                                           platform::UniqueFd stderr_pipe,
                                                           std::shared_ptr<ShellTexts> texts,
                                                           std::optional<zelvo_mcp::NotificationSender> live_output,
                                                           std::shared_ptr<CollectionStop> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto c = std::make_shared<Collection>(texts, std::move(live_output), texts->spill_dir);
  if (stop) {
    std::weak_ptr<Collection> weak = c;
    stop->on_request([executor, weak] {
      boost::asio::post(executor, [weak] {
        if (auto collection = weak.lock()) {
          collection->stopped = true;
          collection->halt();
        }
      });
    });
  }
  StreamReader out(ShellOutputStream::Stdout, texts->stdout_text);
  StreamReader err(ShellOutputStream::Stderr, texts->stderr_text);
  co_await (pump(c, out, std::move(stdout_pipe)) && pump(c, err, std::move(stderr_pipe)) && tick(c));
  if (stop) stop->clear();
  if (stop && stop->requested()) c->stopped = true;
  if (c->batcher && !c->stopped) flush_live_output(*c->batcher);
  co_return CollectionEnd{c->stopped, c->failure};
}

}  // namespace zelvo::developer
