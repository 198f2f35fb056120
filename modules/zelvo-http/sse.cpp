#include "zelvo-http/sse.hpp"

#include <algorithm>
#include <limits>

namespace zelvo_http {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

void SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) {
  if (!started_) {
    // Held back until three bytes tell whether the stream opens with a byte-order mark.
    start_.append(chunk);
    const std::size_t n = std::min(start_.size(), kBom.size());
    if (std::string_view(start_).substr(0, n) == kBom.substr(0, n) && start_.size() < kBom.size()) return;
    started_ = true;
    std::string held = std::move(start_);
    start_.clear();
    std::string_view rest = held;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    feed(rest, out);
    return;
  }
  std::size_t at = 0;
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk.front() == '\n') at = 1;
  }
  // The next CR and the next LF at or after `at`, each looked up again only once `at` has passed
  // it: two memchr scans over the chunk in all, where find_first_of would test every byte against
  // both ends in turn.
  std::size_t next_cr = 0;
  std::size_t next_lf = 0;
  bool cr_known = false;
  bool lf_known = false;
  auto next_of = [&](char c, std::size_t& next, bool& known) {
    if (!known || (next != std::string_view::npos && next < at)) {
      next = chunk.find(c, at);
      known = true;
    }
    return next;
  };
  while (at < chunk.size()) {
    const std::size_t end = std::min(next_of('\r', next_cr, cr_known), next_of('\n', next_lf, lf_known));
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(at));
      return;
    }
    const std::string_view piece = chunk.substr(at, end - at);
    if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, out);
    }
    at = end + 1;
    if (chunk[end] == '\r') {
      if (at == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[at] == '\n') {
        ++at;
      }
    }
  }
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    dispatch(out);
    return;
  }
  if (text.front() == ':') return;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    field(text, {});
    return;
  }
  std::string_view value = text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  field(text.substr(0, colon), value);
}

void SseParser::field(std::string_view name, std::string_view value) {
  if (name == "event") {
    event_.assign(value);
  } else if (name == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (name == "retry") {
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return;
    }
    std::uint64_t ms = 0;
    for (char c : value) {
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Values past the range saturate rather than wrap.
      if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        ms = std::numeric_limits<std::uint64_t>::max();
        break;
      }
      ms = ms * 10 + digit;
    }
    retry_ = ms;
    reconnection_time_ = ms;
  }
  // Other field names are ignored.
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (has_data_) {
    SseEvent event;
    if (!event_.empty()) event.event = std::move(event_);
    event.data = std::move(data_);
    event.id = last_id_;
    event.retry = retry_;
    out.push_back(std::move(event));
  }
  data_.clear();
  event_.clear();
  has_data_ = false;
  retry_.reset();
}

}  // namespace zelvo_http
