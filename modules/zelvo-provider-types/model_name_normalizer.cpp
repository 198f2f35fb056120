/*
 * Resolves a provider's model name to a canonical record id through a fixed series of exact
 * registry lookups. Each attempt pairs a catalogue provider with one form of the name: as given,
 * normalized, cut down to its core, or with its Claude parts swapped. map_to_canonical_model
 * drives the series, and the first hit ends it, so moving an attempt can change which record a
 * name resolves to. The regex sets are built on first use and shared by later calls.
 */
#include "zelvo-provider-types/model_name_normalizer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "zelvo-common/regex.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_provider_types {

using zelvo_common::Regex;

namespace {

// Keys are matched exactly, including case, and several may share a target: both Azure ids become
// "azure". The array length must grow with each added row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kProviderIds = {{
    {"xai", "x-ai"},
    {"xai_oauth", "x-ai"},
    {"zhipu", "zhipuai"},
    {"novita", "novita-ai"},
    {"moonshot", "moonshotai"},
    {"together", "togetherai"},
    {"kimi_code", "kimi-code-plan-cn"},
    {"muse_code", "meta"},
    {"aws_bedrock", "amazon-bedrock"},
    {"opencode_go", "opencode-go"},
    {"opencode_zen", "opencode"},
    {"ollama_cloud", "ollama-cloud"},
    {"azure_openai", "azure"},
    {"azure_foundry", "azure"},
    {"gemini_oauth", "google"},
    {"gcp_vertex_ai", "google-vertex"},
    {"chatgpt_codex", "openai"},
    {"databricks_v2", "databricks"},
}};

// Compared with the provider id as the caller passes it, before canonical_provider_id translates
// it.
constexpr std::array<std::string_view, 6> kHostingProviders = {"azure",      "tetrate",       "bedrock",
                                                               "databricks", "databricks_v2", "azure_foundry"};

// Where a model's own name starts inside a provider's longer name.
constexpr std::array<std::string_view, 23> kModelPrefixes = {
    "claude-", "gpt-",     "gemini-",  "gemma-",    "o1-",     "o1",       "o3-",     "o3",
    "o4-",     "llama-",   "mistral-", "mixtral-",  "chatgpt-", "deepseek-", "qwen-",   "grok-",
    "jamba-",  "command-", "codestral", "ministral-", "pixtral-", "devstral-", "glm-"};

// The order is shared with claude_patterns by index and decides which family reordered_claude_name
// tries first.
constexpr std::array<std::string_view, 4> kClaudeFamilies = {"sonnet", "opus", "haiku", "fable"};

constexpr std::array<std::string_view, 14> kMakers = {"anthropic", "openai",  "google",    "meta-llama", "mistralai",
                                                      "cohere",    "ai21",    "amazon",    "deepseek",   "qwen",
                                                      "x-ai",      "nvidia",  "microsoft", "perplexity"};

// A cheap test that a suffix pattern cannot match, so that most names skip the regex search.
// \d also matches non-ASCII digits, so any non-ASCII last byte still goes to the regex.
bool may_end_in_digit(std::string_view s) {
  return !s.empty() && ((s.back() >= '0' && s.back() <= '9') || static_cast<unsigned char>(s.back()) >= 0x80);
}

struct SuffixPattern {
  Regex regex;
  // May return true needlessly, which only costs a search, but must not return false for a name
  // the regex would match, or that suffix would stay.
  bool (*may_match)(std::string_view);
};

struct NormalizePatterns {
  // Joins single digits only, and only before a dash, an "@" or the end. "claude-3-5-sonnet"
  // becomes "claude-3.5-sonnet", while "-4-20250514" is untouched because more digits follow the
  // 2.
  Regex version_dot = Regex::must(R"(-(\d)-(\d)(-|@|$))");
  std::array<SuffixPattern, 6> suffixes = {
      SuffixPattern{Regex::must(R"(-latest$)"), [](std::string_view s) { return s.ends_with("-latest"); }},
      SuffixPattern{Regex::must(R"(-\d{8}$)"), may_end_in_digit},
      SuffixPattern{Regex::must(R"(@\d{8}$)"), may_end_in_digit},
      SuffixPattern{Regex::must(R"(-\d{4}$)"), may_end_in_digit},
      SuffixPattern{Regex::must(R"(-\d{4}-\d{2}-\d{2}$)"), may_end_in_digit},
      SuffixPattern{Regex::must(R"(-bedrock$)"), [](std::string_view s) { return s.ends_with("-bedrock"); }},
  };
};

// A function-local static: built once on the first call, with initialization that the language
// makes thread-safe.
const NormalizePatterns& normalize_patterns() {
  static const NormalizePatterns patterns;
  return patterns;
}

struct ClaudePatterns {
  Regex version_first;
  Regex family_first;
};

const std::array<ClaudePatterns, 4>& claude_patterns() {
  static const std::array<ClaudePatterns, 4> patterns = [] {
    auto make = [](std::string_view family) {
      std::string f(family);
      // The patterns are not anchored, so text around the match is ignored. In
      // "claude-3-5-sonnet-20241022" the first pattern captures "3-5" and the date plays no part.
      return ClaudePatterns{Regex::must("claude-([0-9.-]+)-" + f), Regex::must("claude-" + f + "-([0-9.-]+)")};
    };
    return std::array<ClaudePatterns, 4>{make(kClaudeFamilies[0]), make(kClaudeFamilies[1]),
                                         make(kClaudeFamilies[2]), make(kClaudeFamilies[3])};
  }();
  return patterns;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

using zelvo_common::ascii_lower;

// UTF-8 continuation bytes have the form 10xxxxxx, so a position on one would split a character.
// The end of the text counts as a boundary; anything past it does not.
bool is_char_boundary(std::string_view s, std::size_t pos) {
  if (pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// The part of a provider's name from the first known model prefix on; the whole name when none
// occurs. Positions come from the lower-cased text, which may differ in length from the name.
std::string_view core_model_name(std::string_view model) {
  std::string lower = zelvo_common::to_lower(model);
  // npos is the largest size_t, so std::min ignores prefixes that do not occur, and the leftmost
  // hit wins whatever its place in the table. For "databricks-claude-sonnet-4" the offset is 11
  // and the result "claude-sonnet-4".
  std::size_t best = std::string::npos;
  for (auto prefix : kModelPrefixes) best = std::min(best, lower.find(prefix));
  if (best == std::string::npos || !is_char_boundary(model, best)) return model;
  return model.substr(best);
}

// "claude-<version>-<family>" and "claude-<family>-<version>" name one model; builds the other
// order of the first family found.
std::optional<std::string> reordered_claude_name(std::string_view core) {
  const auto& patterns = claude_patterns();
  for (std::size_t i = 0; i < kClaudeFamilies.size(); ++i) {
    std::string family(kClaudeFamilies[i]);
    if (auto m = patterns[i].version_first.search(core)) {
      // Group 1 is a required part of both patterns, so it is present whenever there is a match.
      return "claude-" + family + "-" + std::string(*m->group(core, 1));
    }
    if (auto m = patterns[i].family_first.search(core)) {
      return "claude-" + std::string(*m->group(core, 1)) + "-" + family;
    }
  }
  return std::nullopt;
}

// An exact lookup that copies the record's id out, so the result does not depend on the registry.
// The object itself holds a reference and must not outlive it.
class Finder {
 public:
  explicit Finder(const CanonicalModelRegistry& registry) : registry_(registry) {}
  std::optional<std::string> operator()(std::string_view provider, std::string_view model) const {
    if (const auto* record = registry_.find(provider, model)) return record->id;
    return std::nullopt;
  }

 private:
  const CanonicalModelRegistry& registry_;
};

}  // namespace

std::string canonical_provider_id(std::string_view provider) {
  for (const auto& [from, to] : kProviderIds) {
    if (from == provider) return std::string(to);
  }
  return std::string(provider);
}

std::string normalize_model_name(std::string_view model) {
  const auto& p = normalize_patterns();
  std::string name = p.version_dot.replace_all(model, "-$1.$2$3");
  // Removing one suffix can expose another that was tested earlier in the round.
  // "claude-3.5-sonnet-20240620-bedrock" loses "-bedrock" in the first round and the date in the
  // second; the third changes nothing and ends the loop. Each changing round shortens the name, so
  // the loop terminates.
  for (;;) {
    std::string before = name;
    for (const auto& suffix : p.suffixes) {
      if (!suffix.may_match(name)) continue;
      if (auto m = suffix.regex.search(name)) name.erase(m->begin(), m->end() - m->begin());
    }
    if (name == before) return name;
  }
}

// The first matching rule wins, so order decides names that contain two words:
// "deepseek-r1-distill-llama-70b" gives "meta-llama". Some rules test only the start, so a
// reseller prefix can hide a name from them until core_model_name removes it.
std::optional<std::string> infer_provider_from_model(std::string_view model) {
  std::string lower = zelvo_common::to_lower(model);
  std::string_view s = lower;
  if (contains(s, "claude")) return "anthropic";
  if (s.starts_with("gpt-")) return "openai";
  if (s.starts_with("o1") || s.starts_with("o3") || s.starts_with("o4")) return "openai";
  if (s.starts_with("chatgpt-")) return "openai";
  if (s.starts_with("gemini-") || s.starts_with("gemma-")) return "google";
  if (contains(s, "llama")) return "meta-llama";
  for (std::string_view m : {"mistral", "mixtral", "codestral", "ministral", "pixtral", "devstral", "voxtral"}) {
    if (s.starts_with(m)) return "mistralai";
  }
  if (contains(s, "deepseek")) return "deepseek";
  if (contains(s, "qwen")) return "qwen";
  if (contains(s, "grok")) return "x-ai";
  if (contains(s, "jamba")) return "ai21";
  if (contains(s, "command")) return "cohere";
  if (s.starts_with("glm-")) return "zhipuai";
  return std::nullopt;
}

bool is_hosting_provider(std::string_view provider) {
  return std::find(kHostingProviders.begin(), kHostingProviders.end(), provider) != kHostingProviders.end();
}

// For "databricks" and "databricks-claude-3-5-sonnet-20241022" the core is
// "claude-3-5-sonnet-20241022". The lookups then try "claude-sonnet-3.5" and "claude-3.5-sonnet"
// under "anthropic", and only later the provider's own records.
std::optional<std::string> map_to_canonical_model(std::string_view provider, std::string_view model,
                                                  const CanonicalModelRegistry& registry) {
  const Finder find(registry);
  const std::string cp = canonical_provider_id(provider);
  const std::string normalized = normalize_model_name(model);

  if (provider == "gcp_vertex_ai") {
    if (auto id = find(cp, normalized)) return id;
    if (auto id = find(cp, model)) return id;
    // Vertex serves Gemini under its own names only; another maker's Gemini record would be wrong.
    if (model.starts_with("gemini-")) return std::nullopt;
  } else if (!is_hosting_provider(provider)) {
    // The normalized form goes first, so a dated name resolves to the undated record when the
    // registry holds both.
    if (auto id = find(cp, normalized)) return id;
    if (auto id = find(cp, model)) return id;
  }

  const std::string_view core = core_model_name(model);

  // The swapped order is tried before the order given, so it wins if both are recorded. The core
  // keeps its letter case, so only a lower-case "claude-" enters here.
  if (core.size() >= 7 && core.starts_with("claude-")) {
    if (auto alternative = reordered_claude_name(core)) {
      if (auto maker = infer_provider_from_model(*alternative)) {
        if (auto id = find(*maker, normalize_model_name(*alternative))) return id;
      }
    }
  }

  if (auto maker = infer_provider_from_model(core)) {
    if (auto id = find(*maker, normalize_model_name(core))) return id;
  }
  // Helps when cutting to the core removed part of the real name: "meta-llama-3-8b" has the core
  // "llama-3-8b", and the full form is tried here.
  if (auto maker = infer_provider_from_model(model)) {
    if (auto id = find(*maker, normalized)) return id;
  }

  for (auto maker : kMakers) {
    // The size test guards the index that follows, and the dash ensures a whole maker name was
    // matched. "cohere-rerank-v3" is looked up as "rerank-v3" under "cohere".
    if (core.size() > maker.size() && core.starts_with(maker) && core[maker.size()] == '-') {
      if (auto id = find(maker, normalize_model_name(core.substr(maker.size() + 1)))) return id;
      break;
    }
  }

  // A hosting provider's own records come last, with the raw name ahead of the normalized one. The
  // lower-case attempt is needed because normalizing keeps letter case.
  if (is_hosting_provider(provider)) {
    if (auto id = find(cp, model)) return id;
    if (auto id = find(cp, normalized)) return id;
    if (auto id = find(cp, ascii_lower(normalized))) return id;
  }
  return std::nullopt;
}

}  // namespace zelvo_provider_types
