// Build step: turns an encoding definition as the js-tiktoken package ships it (written out by
// scripts/tokenizer/export_o200k.mjs) into the compact vocabulary form of
// vocabulary_format.hpp, compressed as one Zstandard frame.
// Usage: zelvo_bpe_vocabulary_gen <definition.json> <vocabulary.bin.zst>
// The output depends only on the input: running it twice gives the same bytes.
//
// The package's "bpe_ranks" text is one line per group of tokens with consecutive ranks:
//   <label> <first rank> <base64 token> <base64 token> ...

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "zelvo-common/base64.hpp"
#include "zelvo-common/zstd.hpp"
#include "zelvo-context-management/vocabulary_format.hpp"

namespace {

namespace format = zelvo_context_management::vocabulary_format;

constexpr int kCompressionLevel = 19;

// Writes the lowest byte first whatever the byte order of the machine, so 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::optional<std::uint32_t> parse_rank(std::string_view s) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the loop below cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// Empty pieces are kept: "a  b" split at spaces gives "a", "" and "b", and a text ending in the
// separator ends with an empty piece. The pieces are views, so `text` must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    auto next = text.find(sep, pos);
    out.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

int fail(const std::string& message) {
  std::cerr << "zelvo_bpe_vocabulary_gen: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelvo_bpe_vocabulary_gen <definition.json> <vocabulary.bin.zst>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  nlohmann::json definition;
  try {
    definition = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  // The object test has to come first, because indexing an array by name would throw. On an
  // object, a missing key is created as null and then fails its type test.
  if (!definition.is_object() || !definition["pat_str"].is_string() || !definition["bpe_ranks"].is_string() ||
      !definition["special_tokens"].is_object()) {
    return fail("not an encoding definition");
  }

  std::map<std::uint32_t, std::string> tokens;
  std::unordered_set<std::string> seen;
  for (std::string_view line : split(definition["bpe_ranks"].get_ref<const std::string&>(), '\n')) {
    if (line.empty()) continue;
    auto fields = split(line, ' ');
    // The label in fields[0] is ignored. A line needs at least two fields, and one with a rank but
    // no tokens is accepted.
    auto first = fields.size() >= 2 ? parse_rank(fields[1]) : std::nullopt;
    if (!first) return fail("malformed rank line: " + std::string(line.substr(0, 40)));
    for (std::size_t i = 2; i < fields.size(); ++i) {
      auto bytes = zelvo_common::base64_decode(fields[i]);
      if (!bytes || bytes->empty()) return fail("malformed token: " + std::string(fields[i]));
      // The length is written as a single byte further down, so a longer token could not be
      // represented.
      if (bytes->size() > format::kMaxTokenLength) return fail("token longer than 255 bytes");
      // Tokens begin at field 2. On a line whose first rank is 100, field 2 gets 100 and field 4
      // gets 102.
      auto rank = *first + static_cast<std::uint32_t>(i - 2);
      // The bytes are copied into `seen` before the next line moves them into `tokens`, so the two
      // checks cannot change places.
      if (!seen.insert(*bytes).second) return fail("token listed twice: " + std::string(fields[i]));
      if (!tokens.emplace(rank, std::move(*bytes)).second) return fail("rank listed twice: " + std::to_string(rank));
    }
  }
  // The ranks are distinct, so they are exactly 0 to n - 1 when the highest is n - 1. Ranks 0, 1,
  // 3 fail, since the highest is 3 and n - 1 is 2. The empty case is tested first because rbegin
  // has nothing to point to there.
  if (tokens.empty() || tokens.rbegin()->first != tokens.size() - 1) {
    return fail("ranks are not the consecutive numbers from 0");
  }

  std::map<std::uint32_t, std::string> specials;
  for (auto& [text, rank] : definition["special_tokens"].items()) {
    if (!rank.is_number_unsigned() || text.empty()) return fail("malformed special token " + text);
    auto r = rank.get<std::uint32_t>();
    // Special tokens must lie above all ordinary ranks and differ from each other, but gaps are
    // allowed, which is why their ranks are written out below.
    if (r < tokens.size() || !specials.emplace(r, text).second) return fail("special token rank clashes: " + text);
  }

  std::string out(format::kMagic);
  const auto& pattern = definition["pat_str"].get_ref<const std::string&>();
  put_u32(out, static_cast<std::uint32_t>(pattern.size()));
  out += pattern;
  put_u32(out, static_cast<std::uint32_t>(specials.size()));
  for (const auto& [rank, text] : specials) {
    put_u32(out, rank);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }
  put_u32(out, static_cast<std::uint32_t>(tokens.size()));
  // Ordinary ranks are not stored: the map runs in rank order without gaps, so a token's position
  // is its rank. All lengths come before all bytes, and a token starts at the sum of the lengths
  // before it. With lengths 1, 2, 3 the third token starts at byte 3.
  for (const auto& [rank, bytes] : tokens) out.push_back(static_cast<char>(bytes.size()));
  for (const auto& [rank, bytes] : tokens) out += bytes;

  auto compressed = zelvo_common::zstd_compress(out, kCompressionLevel);
  if (!compressed) return fail("compression failed: " + compressed.error());
  if (!platform::write_file_atomically(argv[2], *compressed)) return fail(std::string("cannot write ") + argv[2]);
  std::cout << tokens.size() << " tokens, " << specials.size() << " special tokens, " << compressed->size()
            << " bytes compressed\n";
  return 0;
}
