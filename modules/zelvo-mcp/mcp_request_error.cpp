/*
 * Turns a request failure into its display text by visiting the variant, with one lambda for each
 * kind. The time-out text relies on the duration writer, which works on whole nanosecond counts
 * and so never rounds.
 */
#include "zelvo-mcp/mcp_request_error.hpp"

#include <iterator>

#include <fmt/format.h>

#include "zelvo-common/record_reader.hpp"

namespace zelvo_mcp {

namespace {

// Merges the lambdas into one overload set. With no catch-all among them, a new error kind does
// not compile until display() handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string iso8601_duration(std::chrono::nanoseconds duration) {
  std::string out;
  // Counted unsigned so that the most negative count has a magnitude too.
  std::uint64_t ns = static_cast<std::uint64_t>(duration.count());
  if (duration.count() < 0) {
    out += '-';
    // Two's complement negation: a count of -1500000000 becomes 1500000000 and prints as
    // "-PT1.5S".
    ns = ~ns + 1;
  }
  out += 'P';
  if (ns == 0) return out + "0D";
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  fmt::format_to(std::back_inserter(out), "T{}", ns / kPerSecond);
  if (std::uint64_t fraction = ns % kPerSecond; fraction != 0) {
    // The width starts at nine digits and shrinks with each zero cut, which keeps the leading
    // zeros: 50000000 ns ends as 5 with width 2, written ".05".
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}}", fraction, digits);
  }
  out += 'S';
  return out;
}

std::string McpRequestError::display() const {
  // std::visit needs the same return type from every lambda, which is why the fixed texts are
  // wrapped in std::string.
  return std::visit(
      Overloaded{
          [](const ServerError& e) {
            std::string out = fmt::format("Mcp error: {}: {}", e.error.code, e.error.message);
            if (e.error.data) out += "(" + zelvo_common::to_compact_text(*e.error.data) + ")";
            return out;
          },
          [](const TransportSend& e) { return "Transport send error: " + e.message; },
          [](const TransportClosed&) { return std::string("Transport closed"); },
          [](const UnexpectedResponse&) { return std::string("Unexpected response type"); },
          [](const SubscriptionLagged& e) {
            return fmt::format("subscription consumer lagged behind its {}-message buffer", e.count);
          },
          [](const Cancelled& e) { return "task cancelled for reason " + e.reason.value_or("<unknown>"); },
          [](const TimedOut& e) { return "request timeout after " + iso8601_duration(e.timeout); },
          [](const InputRoundsExhausted& e) {
            return fmt::format("input_required did not complete within {} MRTR rounds", e.rounds);
          },
      },
      value_);
}

}  // namespace zelvo_mcp
