/*
 * Renders a provider error as text in three ways: a message for people, a structural form for
 * debugging, and a short category word. The error is a variant, and its alternative's index picks
 * the entry in parallel tables while a visitor adds the details that alternative carries. The
 * tables, the variant and the kind enumeration therefore have to keep the same order; a change to
 * one must be made in all of them.
 */
#include "zelvo-provider-types/provider_error.hpp"

#include <fmt/format.h>

#include "zelvo-common/text.hpp"

#include <array>
#include <cstdio>

namespace zelvo_provider_types {

namespace {

// Merges several lambdas into one visitor. A lambda naming an exact type wins over the `const
// auto&` one, which thus takes the remaining alternatives.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Read both by enumeration value and by variant index, so the two numberings must agree.
constexpr std::array<std::string_view, 15> kKindNames = {
    "NotConfigured", "Authentication", "ContextLengthExceeded", "RateLimitExceeded", "ServerError",
    "NetworkError",  "RequestFailed",  "InvalidValue",          "ExecutionError",    "UsageError",
    "NotImplemented", "EndpointNotFound", "CreditsExhausted",   "Refusal",           "MissingApiKey",
};

// Not unique per kind: Authentication and MissingApiKey both map to "auth", so the kind cannot be
// recovered from this word.
constexpr std::array<std::string_view, 15> kErrorTypes = {
    "not_configured", "auth",           "context_length",     "rate_limit",        "server",
    "network",        "request",        "invalid_value",      "execution",         "usage",
    "not_implemented", "endpoint_not_found", "credits_exhausted", "refusal",       "auth",
};

// Display prefixes of the one-text variants, indexed by kind.
constexpr std::array<std::string_view, 15> kDisplayPrefixes = {
    "",
    "Authentication error: ",
    "Context length exceeded: ",
    "Rate limit exceeded: ",
    "Server error: ",
    "Network error: ",
    "Request failed: ",
    "Invalid value: ",
    "Execution error: ",
    "Usage data error: ",
    "Unsupported operation: ",
    "Endpoint not found (404): ",
    "Credits exhausted: ",
    "Provider refused request: ",
    "",
};

void append_quoted(std::string& out, std::string_view text) { out += zelvo_common::debug_quoted(text); }

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_quoted(out, *text);
  } else {
    out += "none";
  }
}

void append_duration(std::string& out, std::chrono::nanoseconds d) { out += duration_debug_string(d); }

}  // namespace

// Picks the largest unit that fits at least once and writes the remainder as a decimal fraction
// without trailing zeros. For example, 1'500'000'000 ns gives "1.5s", 2'000'000 ns gives "2ms" and
// 999 ns gives "999ns".
std::string duration_debug_string(std::chrono::nanoseconds duration) {
  // Negative durations are clamped to zero and print as "0ns"; cast directly, they would wrap to
  // huge values.
  const auto ns = static_cast<std::uint64_t>(std::max<std::chrono::nanoseconds::rep>(duration.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const std::uint64_t rest = ns % unit.size; rest != 0) {
      // Padding to the unit's width keeps leading zeros: 1'050'000 ns leaves 50'000, written
      // "050000" and trimmed to "05", for "1.05ms". Trimming always stops at a digit because the
      // remainder is not zero.
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

std::string_view provider_error_kind_name(ProviderErrorKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// NotConfigured and MissingApiKey build their whole text here, which is why their prefixes are
// empty. The generic case needs a `message` member, so a new alternative without one fails to
// compile until it gets its own lambda.
std::string ProviderError::to_string() const {
  auto prefix = kDisplayPrefixes[value_.index()];
  return std::visit(
      Overloaded{
          [](const NotConfigured&) { return std::string("Provider is not configured"); },
          [&](const RateLimitExceeded& e) { return std::string(prefix) + e.details; },
          [&](const CreditsExhausted& e) { return std::string(prefix) + e.details; },
          [&](const Refusal& e) { return std::string(prefix) + e.details; },
          [](const MissingApiKey& e) { return "Missing API key (configure " + e.env + ")"; },
          [&](const auto& e) { return std::string(prefix) + e.message; },
      },
      value_);
}

// Alternatives with named fields print as `RateLimitExceeded { details: "slow down", retry_delay:
// 1.5s }`, those with a single message as `ServerError("...")`, and NotConfigured as its bare
// name. Absent optional fields appear as an unquoted none, which keeps them distinct from a quoted
// text "none".
std::string ProviderError::debug_string() const {
  std::string out(kKindNames[value_.index()]);
  std::visit(Overloaded{
                 [](const NotConfigured&) {},
                 [&](const RateLimitExceeded& e) {
                   out += " { details: ";
                   append_quoted(out, e.details);
                   out += ", retry_delay: ";
                   if (e.retry_delay) {
                     append_duration(out, *e.retry_delay);
                   } else {
                     out += "none";
                   }
                   out += " }";
                 },
                 [&](const CreditsExhausted& e) {
                   out += " { details: ";
                   append_quoted(out, e.details);
                   out += ", top_up_url: ";
                   append_optional_text(out, e.top_up_url);
                   out += " }";
                 },
                 [&](const Refusal& e) {
                   out += " { details: ";
                   append_quoted(out, e.details);
                   out += ", category: ";
                   append_optional_text(out, e.category);
                   out += " }";
                 },
                 [&](const MissingApiKey& e) {
                   out += " { env: ";
                   append_quoted(out, e.env);
                   out += " }";
                 },
                 [&](const auto& e) {
                   out += '(';
                   append_quoted(out, e.message);
                   out += ')';
                 },
             },
             value_);
  return out;
}

std::string_view ProviderError::error_type() const { return kErrorTypes[value_.index()]; }

}  // namespace zelvo_provider_types
