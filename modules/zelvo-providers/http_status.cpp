/*
 * Turns a provider's HTTP response into either the untouched response or a ProviderError that
 * tells callers what went wrong. handle_status is the centre: it passes 2xx through, otherwise
 * reads the capped body, tries to parse it as JSON and gives status, payload, URL and request id
 * to map_status_to_error. Rate limit errors then gain a delay taken from the body or the
 * Retry-After header. The helpers accept a null payload, so an unreadable or non-JSON body still
 * yields an error based on the status. handle_json_response adds the reading of a successful body
 * as JSON.
 */
#include "zelvo-providers/http_status.hpp"

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_providers {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;


// Bytes are taken as unsigned so that those from 0x80 up compare as large values and are refused.
// An empty value passes, so callers check for emptiness themselves.
bool is_visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (contains(text, n)) return true;
  }
  return false;
}

// Splits the text into runs of ASCII letters and digits and compares whole runs, so "bytes" is
// found in "900 bytes" but not in "kilobytes". An underscore separates words. Comparison is
// case-sensitive; the caller passes lowered text.
bool has_whole_word(std::string_view text, std::initializer_list<std::string_view> words) {
  auto is_word = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && is_word(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view word = text.substr(start, i - start);
    for (auto w : words) {
      if (!word.empty() && word == w) return true;
    }
  }
  return false;
}

// Accepts null and returns null for a missing key or a non-object, which lets lookups be nested
// without checks between them. The result points into the given value and lives only as long as it
// does.
const ordered_json* member(const ordered_json* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// Only the value is lowered, so `expected` must already be in lower case.
bool string_equals_ignoring_ascii_case(const ordered_json* value, std::string_view expected) {
  return value != nullptr && value->is_string() &&
         zelvo_common::ascii_lower(value->get_ref<const std::string&>()) == expected;
}

std::string debug_payload(const ordered_json* payload) {
  if (payload == nullptr) return "None";
  return "Some(" + payload->dump() + ")";
}

// Accepts decimal digits only, with no sign or spaces, and leaves `out` untouched on failure.
bool parse_digits(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a further digit 5
    // gives exactly the 64-bit maximum and is accepted, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Returns 0 to 11, or -1 for anything but a three-letter abbreviation; callers add one for the
// calendar month.
int month_index(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lowered = zelvo_common::ascii_lower(name);
  for (int i = 0; i < 12; ++i) {
    if (lowered == kMonths[i]) return i;
  }
  return -1;
}

// The RFC 2822 date-time: [day-name ","] day month year hh:mm[:ss] zone.
std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> parts = zelvo_common::split_whitespace(text);
  std::size_t i = 0;
  // The day name is optional and must be a known abbreviation, but it is not compared with the
  // date. A full name such as "Monday," fails here, which leaves that form to the later attempts
  // in parse_http_date.
  if (!parts.empty() && parts[0].ends_with(',')) {
    static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    const std::string day = zelvo_common::ascii_lower(parts[0].substr(0, parts[0].size() - 1));
    bool known = false;
    for (auto d : kDays) known = known || day == d;
    if (!known) return std::nullopt;
    i = 1;
  }
  // The subtraction cannot wrap, because i is 1 only when a first part exists.
  if (parts.size() - i != 5) return std::nullopt;
  std::uint64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (parts[i].size() > 2 || !parse_digits(parts[i], day) || day < 1 || day > 31) return std::nullopt;
  const int month = month_index(parts[i + 1]);
  if (month < 0) return std::nullopt;
  if (parts[i + 2].size() < 4 || !parse_digits(parts[i + 2], year)) return std::nullopt;
  std::string_view clock = parts[i + 3];
  // Fixing the length at 5 or 8 is what makes the indexed accesses below valid.
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  if (clock[2] != ':' || !parse_digits(clock.substr(0, 2), hour) || !parse_digits(clock.substr(3, 2), minute))
    return std::nullopt;
  if (clock.size() == 8 && (clock[5] != ':' || !parse_digits(clock.substr(6, 2), second))) return std::nullopt;
  // Second 60 is let through for leap seconds; the sum at the end carries it into the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::string_view zone = parts[i + 4];
  long offset = 0;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
    std::uint64_t hh = 0, mm = 0;
    if (!parse_digits(zone.substr(1, 2), hh) || !parse_digits(zone.substr(3, 2), mm) || mm > 59) return std::nullopt;
    // "-0530" gives -(5 * 3600 + 30 * 60) = -19800. The offset is subtracted at the end, so 10:00
    // in that zone becomes 15:30 UTC.
    offset = static_cast<long>(hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    const std::string z = zelvo_common::ascii_lower(zone);
    if (z == "gmt" || z == "ut" || z == "utc" || z == "z") offset = 0;
    else if (z == "edt") offset = -4 * 3600;
    else if (z == "est" || z == "cdt") offset = -5 * 3600;
    else if (z == "cst" || z == "mdt") offset = -6 * 3600;
    else if (z == "mst" || z == "pdt") offset = -7 * 3600;
    else if (z == "pst") offset = -8 * 3600;
    else return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month + 1)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 31 April, which pass the range check of 1 to 31.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
}

// Matches the whole text or fails: strptime stops where the format ends, so leftover characters
// are tested separately. timegm reads the fields as UTC whatever the local time zone is.
std::optional<std::chrono::system_clock::time_point> parse_with_format(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Tries three date forms in turn. "Mon, 05 Jan 2026 08:00:00 GMT" is settled by the first,
// "Monday, 05-Jan-26 08:00:00 GMT" by the second after its zone is cut off, and "Mon Jan  5
// 08:00:00 2026" by the last.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  if (auto t = parse_rfc2822(text)) return t;
  if (text.ends_with(" GMT")) {
    if (auto t = parse_with_format(std::string(text.substr(0, text.size() - 4)), "%A, %d-%b-%y %H:%M:%S")) return t;
  }
  return parse_with_format(std::string(text), "%a %b %e %H:%M:%S %Y");
}

}  // namespace

// Prefers error.message over a top-level message. If the chosen member is not a string, the whole
// payload is used as text instead. Without a payload the message is empty apart from the request
// id.
std::string error_message_from_payload(const ordered_json* payload, const std::optional<std::string>& request_id) {
  std::string message;
  if (payload != nullptr) {
    const ordered_json* candidate = nullptr;
    const ordered_json* error = member(payload, "error");
    if (const ordered_json* inner = member(error, "message")) {
      candidate = inner;
    } else {
      candidate = member(payload, "message");
    }
    if (candidate != nullptr && candidate->is_string()) {
      message = candidate->get<std::string>();
    } else {
      // Compact output on one line; the replace handler substitutes invalid UTF-8, where the
      // default would throw.
      message = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  if (request_id) message += " (provider request id: " + *request_id + ")";
  return message;
}

// Drops user information and the query before a URL is quoted in an error; path and fragment stay.
// Text that does not parse as a URI reference is returned as given.
std::string url_text_for_errors(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  boost::urls::url u(*parsed);
  if (!u.user().empty() || u.has_password()) u.remove_userinfo();
  u.remove_query();
  return std::string(u.buffer());
}

// Looks at structured fields first and then at phrases in the message, since providers word this
// condition differently. map_status_to_error asks only for status 400.
bool is_context_length_error(const ordered_json* payload, std::string_view message) {
  if (const ordered_json* error = member(payload, "error")) {
    if (string_equals_ignoring_ascii_case(member(error, "code"), "context_length_exceeded")) return true;
    if (string_equals_ignoring_ascii_case(member(member(error, "metadata"), "error_type"), "context_length_exceeded"))
      return true;
    const ordered_json* prompt = member(error, "n_prompt_tokens");
    const ordered_json* ctx = member(error, "n_ctx");
    if (prompt != nullptr && ctx != nullptr && prompt->is_number() && ctx->is_number()) {
      const double p = prompt->get<double>();
      const double c = ctx->get<double>();
      // A prompt of 9000 tokens against a context of 8192 counts as too long. A context of zero or
      // less is no usable limit and is ignored.
      if (c > 0 && p > c) return true;
    }
  }
  const std::string m = zelvo_common::to_lower(message);
  if (contains_any(m, {"context length", "context_length_exceeded", "context window", "context_window_exceeded",
                       "context limit", "maximum context", "max context", "maximum prompt length", "max prompt length"}))
    return true;
  if (contains(m, "reduce the length") && contains_any(m, {"message", "messages", "input", "prompt"})) return true;
  if (contains_any(m, {"input is too long", "input too long", "prompt is too long", "prompt too long"})) return true;
  // The phrases from here on are too general alone and count only in combination. "Input tokens
  // exceed the token limit" has subject, limit and excess, whereas "daily token limit exceeded"
  // lacks a subject and stays an ordinary failure.
  const bool exceed = contains_any(m, {"exceed", "too long", "too large", "over the limit"});
  const bool subject = contains_any(m, {"input token", "input length", "prompt token", "prompt length", "message token",
                                        "messages token", "request token", "total token"});
  const bool limit = contains_any(m, {"model limit", "model's limit", "maximum allowed", "max allowed",
                                      "maximum number of tokens", "token limit", "tokens limit"});
  // "Content length" may also describe text, so it needs "request", "byte" or "bytes" as a
  // separate word beside it.
  const bool payload_size =
      contains_any(m, {"request body is too large", "request body too large", "request payload is too large",
                       "request payload too large", "payload is too large", "payload too large"}) ||
      contains_any(m, {"request size", "requestsize", "request body size", "request payload size", "payload size",
                       "body size"}) ||
      (contains_any(m, {"content length", "content-length"}) && has_whole_word(m, {"request", "byte", "bytes"}));
  // An excess word is needed on both branches; a message about request size merely does without
  // the subject and limit phrases.
  if (payload_size ? exceed : (subject && limit && exceed)) return true;
  return contains(m, "many-image") && contains(m, "exceed");
}

// Takes the first usable header, moving on to the second when one is absent, blank or holds other
// characters. The cut at 128 bytes cannot split a character because the value is ASCII by then.
std::optional<std::string> response_request_id(const zelvo_http::HttpHeaders& headers) {
  for (std::string_view name : {"request-id", "x-request-id"}) {
    auto value = headers.get(name);
    if (!value || !is_visible_ascii_or_tab(*value)) continue;
    std::string_view trimmed = zelvo_common::trim_whitespace(*value);
    if (trimmed.empty()) continue;
    return std::string(trimmed.substr(0, 128));
  }
  return std::nullopt;
}

// Refuses negative, infinite and NaN values. The cap of one hour comes before the multiplication,
// so the product is at most 3.6e12 and fits the integer; 1.5 seconds become 1500000000
// nanoseconds.
std::optional<std::chrono::nanoseconds> retry_delay_from_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const double capped = std::min(seconds, 3600.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(capped * 1e9)));
}

// The hint in the body takes precedence over the header. A hint that is negative or not a number
// does not end the search, and the header is tried next.
std::optional<std::chrono::nanoseconds> retry_delay_from_response(const zelvo_http::HttpHeaders& headers,
                                                                  const ordered_json* payload,
                                                                  std::chrono::system_clock::time_point now) {
  const ordered_json* hinted = member(member(member(payload, "error"), "metadata"), "retry_after_seconds");
  if (hinted != nullptr && hinted->is_number()) {
    if (auto delay = retry_delay_from_seconds(hinted->get<double>())) return delay;
  }
  auto header = headers.get("retry-after");
  if (!header || !is_visible_ascii_or_tab(*header)) return std::nullopt;
  std::string_view value = zelvo_common::trim_whitespace(*header);
  // One leading plus sign is tolerated. A number too large for 64 bits fails to parse and, not
  // being a date either, gives no delay, while 7200 is capped to 3600 seconds.
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  std::uint64_t seconds = 0;
  if (parse_digits(digits, seconds)) return retry_delay_from_seconds(static_cast<double>(seconds));
  auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  const double ahead = std::chrono::duration<double>(*date - now).count();
  // A date already past means retry at once, a delay of zero, which differs from having no delay.
  return retry_delay_from_seconds(ahead > 0 ? ahead : 0.0);
}

std::optional<std::chrono::nanoseconds> retry_delay_from_response(const zelvo_http::HttpHeaders& headers,
                                                                  const ordered_json* payload) {
  return retry_delay_from_response(headers, payload, std::chrono::system_clock::now());
}

// Examines only the first "after ". In "Retry after 30 seconds" it stands at 6, so the digits run
// from 12 to 14 and give 30. If no digit follows directly, there is no result, even when a later
// "after " has one. The value is not capped.
std::optional<std::uint64_t> retry_after_seconds_from_message(std::string_view message) {
  const std::string lowered = zelvo_common::to_lower(message);
  const std::size_t at = lowered.find("after ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + 6;
  while (end < lowered.size() && lowered[end] >= '0' && lowered[end] <= '9') ++end;
  std::uint64_t seconds = 0;
  if (!parse_digits(std::string_view(lowered).substr(at + 6, end - at - 6), seconds)) return std::nullopt;
  return seconds;
}

// Status 413 is a context length error whatever the payload says, while 400 depends on
// is_context_length_error. A rate limit error leaves here without a delay, since the headers are
// not available; handle_status adds it.
ProviderError map_status_to_error(int status, const ordered_json* payload, std::string_view url_text,
                                  const std::optional<std::string>& request_id) {
  const std::string message = error_message_from_payload(payload, request_id);
  const std::string url(url_text);
  ProviderError error = [&]() -> ProviderError {
    if (status == 400) {
      if (is_context_length_error(payload, message)) return ProviderError::context_length_exceeded(message);
      return ProviderError::request_failed("Bad request (400): " + message);
    }
    if (status == 401 || status == 403) {
      return ProviderError::authentication("Authentication failed for " + url + ". Status: " + status_text(status) +
                                           ". Response: " + message);
    }
    if (status == 402) return ProviderError::credits_exhausted(message);
    if (status == 404) return ProviderError::request_failed("Resource not found (404) at " + url + ": " + message);
    if (status == 413) return ProviderError::context_length_exceeded(message);
    if (status == 429) return ProviderError::rate_limit_exceeded(message);
    if (status >= 500 && status <= 599) {
      return ProviderError::server_error("Server error (" + status_text(status) + ") at " + url + ": " + message);
    }
    return ProviderError::request_failed("Request failed with status " + status_text(status) + " at " + url + ": " +
                                         message);
  }();
  // A 2xx status still produces an error value when passed in, but without a log entry.
  if (status < 200 || status > 299) {
    zelvo_common::log_target("zelvo_providers::http_status")
        ->warn("Provider request failed with status: {}. Payload: {}. Returning error: {}", status_text(status),
               debug_payload(payload), error.debug_string());
  }
  return error;
}

ProviderError map_status_to_error(int status, const ordered_json* payload, std::string_view url_text) {
  return map_status_to_error(status, payload, url_text, std::nullopt);
}

asio::awaitable<std::expected<ProviderResponse, ProviderError>> handle_status(ProviderResponse response) {
  const int status = response.http.status;
  // The body of a successful response is left unread, so the caller decides how to consume it.
  if (status >= 200 && status <= 299) co_return response;
  const std::string url = url_text_for_errors(response.url);
  // URL and headers are copied out now because the response is moved into the body reader on the
  // next line.
  const zelvo_http::HttpHeaders headers = response.http.headers;
  auto body = co_await read_response_body_capped(std::move(response), kProviderBodyLimit);
  std::optional<ordered_json> payload;
  if (body) {
    // The bytes are made valid UTF-8 before parsing, which matters for debug_payload too: its
    // plain dump() throws on invalid strings.
    auto parsed = parse_one_json_value(zelvo_common::to_valid_utf8(*body));
    if (parsed) payload = std::move(*parsed);
  }
  const ordered_json* payload_ptr = payload ? &*payload : nullptr;
  ProviderError error = map_status_to_error(status, payload_ptr, url, response_request_id(headers));
  if (const auto* limited = error.get_if<ProviderError::RateLimitExceeded>()) {
    // `limited` points into `error` and must not be used once this assignment has replaced the
    // value.
    error = ProviderError::rate_limit_exceeded(limited->details, retry_delay_from_response(headers, payload_ptr));
  }
  co_return std::unexpected(std::move(error));
}

// An error status ends here with handle_status's error, so the JSON reader only sees 2xx
// responses. A failure to read that body comes back through the same error type.
asio::awaitable<std::expected<nlohmann::ordered_json, ProviderError>> handle_json_response(ProviderResponse response) {
  auto judged = co_await handle_status(std::move(response));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  auto json = co_await read_response_json(std::move(*judged));
  co_return json;
}

}  // namespace zelvo_providers
