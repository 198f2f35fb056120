/*
 * Settings start from the defaults of TurnSettings and are overwritten key by key from the
 * configuration. Most numeric fields fall back to their own default when a key yields no value,
 * while the two tool switches fall back to off. The overload without arguments reads the global
 * configuration.
 */
#include "zelvo/agents/services/turn_settings.hpp"

#include <algorithm>
#include <string_view>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

namespace {

// Whole seconds; a count beyond what the duration holds becomes its largest value.
std::chrono::seconds seconds_or(const config::Config& config, std::string_view key, std::chrono::seconds fallback) {
  const auto value = config.get_param_as(key, zelvo_common::read_u64);
  if (!value) return fallback;
  // The limit is compared as unsigned, before the cast to the signed count. With a 64-bit count,
  // 9223372036854775808 would otherwise turn negative; it is cut to 9223372036854775807 instead.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*value, kMax)));
}

// Splits at commas, trims each piece and drops the empty ones: " a, ,b," gives "a" and "b", and an
// empty text gives an empty list.
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the position is npos, so substr takes the whole rest as the last
    // piece.
    const auto piece = zelvo_common::trim_whitespace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

TurnSettings TurnSettings::from_config(const config::Config& config) {
  using namespace zelvo_common;
  TurnSettings s;
  s.max_turns = config.get_param_as("ZELVO_MAX_TURNS", read_u32).value_or(s.max_turns);
  s.recipe_retry_timeout = seconds_or(config, "ZELVO_RECIPE_RETRY_TIMEOUT_SECONDS", s.recipe_retry_timeout);
  s.recipe_on_failure_timeout =
      seconds_or(config, "ZELVO_RECIPE_ON_FAILURE_TIMEOUT_SECONDS", s.recipe_on_failure_timeout);
  s.stop_hook_block_cap = config.get_param_as("ZELVO_STOP_HOOK_BLOCK_CAP", read_u32).value_or(s.stop_hook_block_cap);
  s.tool_pair_summarization = config.get_param<bool>("ZELVO_TOOL_PAIR_SUMMARIZATION").value_or(false);
  // The comparison is exact, so an absent key or any other spelling, such as "Lookup", leaves
  // deferral off.
  s.tool_deferral = config.get_param<std::string>("ZELVO_TOOL_DEFERRAL").value_or("") == "lookup";
  // A value that is present but has no names still replaces the default list, with an empty one.
  if (auto names = config.get_param<std::string>("ZELVO_TOOL_DEFERRAL_ALWAYS_LOAD")) {
    s.tool_deferral_always_load = comma_list(*names);
  }
  s.auto_compact_threshold =
      config.get_param_as("ZELVO_AUTO_COMPACT_THRESHOLD", read_f64).value_or(s.auto_compact_threshold);
  s.auto_compact_token_limit =
      config.get_param_as("ZELVO_AUTO_COMPACT_TOKEN_LIMIT", read_u64).value_or(s.auto_compact_token_limit);
  if (auto cutoff = config.get_param_as("ZELVO_TOOL_CALL_CUTOFF", read_u64)) s.tool_call_cutoff = *cutoff;
  return s;
}

TurnSettings TurnSettings::from_config() { return from_config(config::Config::global()); }

}  // namespace zelvo::agents
