#pragma once

// An incremental reader of server-sent event streams (text/event-stream): chunks go in as they
// arrive, cut anywhere, and complete events come out. Lines end in CR, LF or CRLF; a leading
// byte-order mark is skipped; lines starting with ':' are comments; an event is dispatched at a
// blank line, unless it had no data line. What is pending when the stream ends is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_http {

struct SseEvent {
  // The event type; "message" when the event named none.
  std::string event = "message";
  // The data lines joined with "\n".
  std::string data;
  // The last event id seen on the stream so far (it carries over to later events).
  std::string id;
  // The reconnection time in milliseconds, when this event set one.
  std::optional<std::uint64_t> retry;

  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  // Reads `chunk` and appends the events it completes to `out`.
  void feed(std::string_view chunk, std::vector<SseEvent>& out);
  std::vector<SseEvent> feed(std::string_view chunk) {
    std::vector<SseEvent> out;
    feed(chunk, out);
    return out;
  }

  // The last event id buffer, which a reconnecting client sends back as Last-Event-ID.
  const std::string& last_event_id() const { return last_id_; }
  // The latest valid retry value seen on the stream.
  std::optional<std::uint64_t> reconnection_time() const { return reconnection_time_; }

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);
  void field(std::string_view name, std::string_view value);
  void dispatch(std::vector<SseEvent>& out);

  // Bytes of the stream's start while it is not yet known whether they are a byte-order mark.
  std::string start_;
  bool started_ = false;
  // The current line, when it spans chunks.
  std::string partial_;
  // A CR ended the previous line: an LF right after it belongs to that line end.
  bool after_cr_ = false;

  std::string data_;
  std::string event_;
  bool has_data_ = false;
  std::optional<std::uint64_t> retry_;
  std::string last_id_;
  std::optional<std::uint64_t> reconnection_time_;
};

}  // namespace zelvo_http
