#include "zelvo/agents/platform_extensions/developer/live_output.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo-common/async_mutex.hpp"

namespace zelvo::developer {

nlohmann::ordered_json to_json(const ShellOutputNotificationParams& params) {
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (const auto& chunk : params.chunks) {
    chunks.push_back({{"stream", std::string(stream_name(chunk.stream))}, {"output", chunk.output}});
  }
  return {{"sequence", params.sequence}, {"chunks", std::move(chunks)}, {"truncated", params.truncated}};
}

std::expected<ShellOutputNotificationParams, std::string> read_shell_output_notification(
    const nlohmann::ordered_json& params) {
  auto member = [&](const nlohmann::ordered_json& object, const char* key) -> const nlohmann::ordered_json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  if (!params.is_object()) return std::unexpected(std::string("expected an object"));
  const auto* sequence = member(params, "sequence");
  const auto* chunks = member(params, "chunks");
  const auto* truncated = member(params, "truncated");
  if (!sequence) return std::unexpected(std::string("missing field `sequence`"));
  if (!chunks) return std::unexpected(std::string("missing field `chunks`"));
  if (!truncated) return std::unexpected(std::string("missing field `truncated`"));
  if (!sequence->is_number_unsigned() || !chunks->is_array() || !truncated->is_boolean()) {
    return std::unexpected(std::string("invalid type"));
  }
  ShellOutputNotificationParams out;
  out.sequence = sequence->get<std::uint64_t>();
  out.truncated = truncated->get<bool>();
  for (const auto& chunk : *chunks) {
    if (!chunk.is_object()) return std::unexpected(std::string("expected an object"));
    const auto* stream = member(chunk, "stream");
    const auto* output = member(chunk, "output");
    if (!stream) return std::unexpected(std::string("missing field `stream`"));
    if (!output) return std::unexpected(std::string("missing field `output`"));
    if (!output->is_string() || !stream->is_string()) return std::unexpected(std::string("invalid type"));
    const auto& name = stream->get_ref<const std::string&>();
    if (name != "stdout" && name != "stderr") {
      return std::unexpected("unknown variant `" + name + "`, expected `stdout` or `stderr`");
    }
    out.chunks.push_back({name == "stdout" ? ShellOutputStream::Stdout : ShellOutputStream::Stderr,
                          output->get<std::string>()});
  }
  return out;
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

namespace {

using Clock = std::chrono::steady_clock;

// What the two pumps and the ticker of one collection share. All three run on the collection
// task's executor; chunk processing holds `processing` so that a line goes into the combined text
// whole, never interleaved with the other stream's.
struct Collection {
  Collection(std::shared_ptr<ShellTexts> t, std::optional<zelvo_mcp::NotificationSender> live)
      : texts(std::move(t)) {
    if (live) batcher.emplace(std::move(*live));
  }

  std::shared_ptr<ShellTexts> texts;
  std::optional<LiveOutputBatcher> batcher;
  zelvo_common::AsyncMutex processing;
  bool combined_has_line = false;
  Clock::time_point next_tick = Clock::now() + kLiveFlushInterval;

  void restart_ticks() { next_tick = Clock::now() + kLiveFlushInterval; }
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
    const std::uint64_t base = text.size();
    std::optional<std::uint64_t> done_start;
    std::uint64_t done_end = 0;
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
      if (lf == std::string_view::npos) break;
      if (!done_start) done_start = line_start;
      done_end = base + added.size();
      live_line_done(c);
      line_open = false;
      pos = lf + 1;
    }
    if (at_end && line_open) {
      if (!done_start) done_start = line_start;
      done_end = base + added.size();
      live_line_done(c);
      line_open = false;
    }
    co_await text.append(added);
    if (done_start) {
      auto& combined = c.texts->combined;
      if (c.combined_has_line) co_await combined.append("\n");
      c.combined_has_line = true;
      co_await combined.append_from(text, *done_start, done_end - *done_start);
    }
  }
};

boost::asio::awaitable<void> pump(Collection& c, StreamReader& reader, platform::UniqueFd fd) {
  boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor, fd.release());
  std::string buffer(kPipeReadSize, '\0');
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(buffer),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto guard = co_await c.processing.lock();
    if (ec == boost::asio::error::eof || (!ec && n == 0)) {
      reader.decoded.clear();
      reader.decoder.finish(reader.decoded);
      co_await reader.feed(c, reader.decoded, true);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    reader.decoded.clear();
    reader.decoder.decode(std::string_view(buffer.data(), n), reader.decoded);
    co_await reader.feed(c, reader.decoded, false);
  }
}

// Flushes pending live output every 150 ms; a notification sent meanwhile moves the next tick
// 150 ms past it, and ticks missed are skipped.
boost::asio::awaitable<void> tick(Collection& c) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_at(c.next_tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = Clock::now();
    if (now < c.next_tick) continue;
    while (c.next_tick <= now) c.next_tick += kLiveFlushInterval;
    if (c.batcher) flush_live_output(*c.batcher);
  }
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> collect_shell_output(
    platform::UniqueFd stdout_pipe, platform::UniqueFd stderr_pipe, std::shared_ptr<ShellTexts> texts,
    std::optional<zelvo_mcp::NotificationSender> live_output) {
  using namespace boost::asio::experimental::awaitable_operators;
  Collection c(texts, std::move(live_output));
  StreamReader out(ShellOutputStream::Stdout, texts->stdout_text);
  StreamReader err(ShellOutputStream::Stderr, texts->stderr_text);
  std::optional<std::string> failure;
  try {
    co_await ((pump(c, out, std::move(stdout_pipe)) && pump(c, err, std::move(stderr_pipe))) || tick(c));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.code().message();
  }
  if (c.batcher) flush_live_output(*c.batcher);
  co_return failure;
}

}  // namespace zelvo::developer
