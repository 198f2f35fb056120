/*
 * Resolves a model's context limit by asking sources in a fixed order and stopping at the first
 * that holds a value. The longer resolve_context_limit_in_table chains the two table searches with
 * the default, a registry callback and the fixed fallback; the shorter one supplies the canonical
 * registry as that callback. Pattern and name must both pass through lowered_scalars before
 * wildcard_match, which compares plain numbers and knows nothing of case or encoding. The table is
 * only read.
 */
#include "zelvo-provider-types/context_limits.hpp"

#include <cstdint>

#include "zelvo-common/ascii_case.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"

namespace zelvo_provider_types {

namespace {

// ASCII-lower-cased scalar values of UTF-8 text. A byte that does not start a well-formed
// sequence stands for itself (offset past the scalar range), so malformed names still compare
// byte for byte instead of failing.
std::vector<std::uint32_t> lowered_scalars(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<std::uint32_t>(zelvo_common::ascii_lower_char(static_cast<char>(b))));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length stays 0 for a stray continuation byte or a lead byte of 0xF8 and above. The
    // bounds test comes first so that a sequence cut short by the end of the text is never read
    // past it.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    // Overlong forms fail against min: C0 AF decodes to 0x2F, below 0x80. Surrogates and values
    // above 0x10FFFF are refused as well.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // Only one byte is consumed, so decoding resumes at the very next one. A lone 0xE9 becomes
      // 0x1100E9 and cannot equal a properly encoded U+00E9.
      out.push_back(0x110000u + b);
      ++i;
    }
  }
  return out;
}

// Whole-name wildcard match; row i, column j says whether pattern[0, i) matches name[0, j).
bool wildcard_match(const std::vector<std::uint32_t>& pattern, const std::vector<std::uint32_t>& name) {
  const std::size_t cols = name.size() + 1;
  std::vector<unsigned char> table((pattern.size() + 1) * cols, 0);
  table[0] = 1;
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    const std::uint32_t pc = pattern[i - 1];
    unsigned char* row = &table[i * cols];
    const unsigned char* prev = &table[(i - 1) * cols];
    // An empty name is matched only by an empty pattern or one made of stars alone.
    row[0] = pc == '*' && prev[0];
    for (std::size_t j = 1; j < cols; ++j) {
      if (pc == '*') {
        // The star either matches nothing (the cell above) or takes one more character (the cell
        // to the left). For "gpt-*" and "gpt-4o", the row of "-" has only column 4 set; the star's
        // row sets columns 4, 5 and 6, and the last is the result.
        row[j] = prev[j] || row[j - 1];
      } else if (pc == '?' || pc == name[j - 1]) {
        row[j] = prev[j - 1];
      }
    }
  }
  return table.back() != 0;
}

}  // namespace

std::optional<std::size_t> lookup_context_limit(const ContextLimitTable& table, std::string_view model_name) {
  // The exact spelling is tried first, so a table with both "abc" and "ABC" still answers for each
  // of them, while "Abc" reaches the scan below and gets nothing.
  if (auto it = table.exact_names.find(model_name); it != table.exact_names.end()) return it->second;
  std::optional<std::size_t> found;
  for (const auto& [name, limit] : table.exact_names) {
    if (!zelvo_common::equal_ignoring_ascii_case(name, model_name)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = limit;
  }
  return found;
}

std::optional<std::size_t> match_context_limit_pattern(const ContextLimitTable& table, std::string_view model_name) {
  if (table.patterns.empty()) return std::nullopt;
  const auto name = lowered_scalars(model_name);
  // List order decides between overlapping patterns: with "a*" ahead of "ab*", the name "abc" gets
  // the limit of "a*".
  for (const auto& [pattern, limit] : table.patterns) {
    if (wildcard_match(lowered_scalars(pattern), name)) return limit;
  }
  return std::nullopt;
}

std::size_t resolve_context_limit_in_table(const ContextLimitTable& table, std::string_view model_name,
                                           std::optional<std::size_t> explicit_limit,
                                           const RegistryContextLimit& registry_limit) {
  if (explicit_limit) return *explicit_limit;
  if (auto v = lookup_context_limit(table, model_name)) return *v;
  if (auto v = match_context_limit_pattern(table, model_name)) return *v;
  if (table.default_limit) return *table.default_limit;
  // An empty std::function throws when called, so a caller without a registry goes on to the
  // fallback.
  if (registry_limit) {
    if (auto v = registry_limit(table.provider_id, model_name)) return *v;
  }
  return kDefaultContextLimit;
}

// Keeps the cast in the registry step below from cutting off a limit of up to 64 bits.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

std::size_t resolve_context_limit_in_table(const ContextLimitTable& table, std::string_view model_name,
                                           std::optional<std::size_t> explicit_limit) {
  return resolve_context_limit_in_table(
      table, model_name, explicit_limit,
      [](std::string_view provider, std::string_view model) -> std::optional<std::size_t> {
        auto record = canonical_model_lookup(provider, model);
        if (!record || record->limit.context == 0) return std::nullopt;
        return static_cast<std::size_t>(record->limit.context);
      });
}

}  // namespace zelvo_provider_types
