#include "zelvo-context-management/bpe_encoder.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <stdexcept>

#include "zelvo-common/zstd.hpp"
#include "zelvo-context-management/vocabulary_format.hpp"

// Linked in by zelvo_embed_file from the file that the vocabulary build step writes.
extern "C" {
extern const char zelvo_o200k_vocabulary_begin[];
extern const char zelvo_o200k_vocabulary_end[];
}

namespace zelvo_context_management {

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
// Pieces up to this length merge by rescanning the ranks of all adjacent pairs after each merge,
// which is fastest for the short pieces that pre-tokenisation yields; longer ones (runs of one
// character, long words) merge through a heap so that they cost n log n rather than n squared.
constexpr std::size_t kScanLimit = 128;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& v) {
    if (bytes_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// The ranked tokens, found by an open-addressing hash table over their bytes. A slot holds the
// upper half of its token's hash beside the rank, so that most probes settle without comparing
// bytes.
struct BpeEncoder::Vocabulary {
  std::string bytes;                   // every token's bytes, in rank order
  std::vector<std::uint32_t> offsets;  // token i is bytes[offsets[i], offsets[i + 1])
  std::vector<std::uint64_t> slots;    // hash tag << 32 | (rank + 1), or 0 for an empty slot
  std::size_t mask = 0;
  std::size_t max_length = 0;

  std::string_view token(std::uint32_t rank) const {
    return std::string_view(bytes).substr(offsets[rank], offsets[rank + 1] - offsets[rank]);
  }

  static std::uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  void index() {
    auto n = offsets.size() - 1;
    slots.assign(std::bit_ceil(n * 2), 0);
    mask = slots.size() - 1;
    for (std::uint32_t rank = 0; rank < n; ++rank) {
      auto t = token(rank);
      max_length = std::max(max_length, t.size());
      auto h = hash(t);
      auto i = h & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = (h >> 32 << 32) | (rank + 1);
    }
  }

  std::uint32_t rank_of(std::string_view s) const {
    if (s.size() > max_length) return kNoRank;
    auto h = hash(s);
    auto tag = h >> 32;
    for (auto i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
      if (slots[i] >> 32 != tag) continue;
      auto rank = static_cast<std::uint32_t>(slots[i] & 0xffffffffu) - 1;
      if (token(rank) == s) return rank;
    }
    return kNoRank;
  }
};

BpeEncoder::BpeEncoder(std::shared_ptr<const Vocabulary> vocabulary, zelvo_common::Regex pattern,
                       std::vector<std::pair<std::string, std::uint32_t>> specials)
    : vocabulary_(std::move(vocabulary)), pattern_(std::move(pattern)), specials_(std::move(specials)) {}

std::expected<BpeEncoder, std::string> BpeEncoder::from_compressed(std::span<const std::byte> data) {
  namespace format = vocabulary_format;
  auto raw = zelvo_common::zstd_decompress(data);
  if (!raw) return std::unexpected("cannot decompress the vocabulary: " + raw.error());
  Reader r(*raw);
  std::string_view magic, pattern_text;
  std::uint32_t pattern_length = 0, special_count = 0, token_count = 0;
  if (!r.take(format::kMagic.size(), magic) || magic != format::kMagic) {
    return std::unexpected(std::string("not a vocabulary"));
  }
  if (!r.u32(pattern_length) || !r.take(pattern_length, pattern_text)) {
    return std::unexpected(std::string("truncated vocabulary"));
  }
  std::vector<std::pair<std::string, std::uint32_t>> specials;
  if (!r.u32(special_count)) return std::unexpected(std::string("truncated vocabulary"));
  for (std::uint32_t i = 0; i < special_count; ++i) {
    std::uint32_t rank = 0, length = 0;
    std::string_view text;
    if (!r.u32(rank) || !r.u32(length) || !r.take(length, text) || text.empty()) {
      return std::unexpected(std::string("truncated vocabulary"));
    }
    specials.emplace_back(std::string(text), rank);
  }
  std::string_view lengths;
  if (!r.u32(token_count) || token_count == 0 || !r.take(token_count, lengths)) {
    return std::unexpected(std::string("truncated vocabulary"));
  }
  auto vocabulary = std::make_shared<Vocabulary>();
  vocabulary->offsets.reserve(token_count + 1);
  std::size_t total = 0;
  for (char c : lengths) {
    vocabulary->offsets.push_back(static_cast<std::uint32_t>(total));
    total += static_cast<unsigned char>(c);
  }
  vocabulary->offsets.push_back(static_cast<std::uint32_t>(total));
  std::string_view token_bytes;
  if (!r.take(total, token_bytes) || !r.at_end()) return std::unexpected(std::string("truncated vocabulary"));
  vocabulary->bytes.assign(token_bytes);
  vocabulary->index();
  // Every single byte must be a token, or some text could not be encoded at all.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (vocabulary->rank_of(std::string_view(&c, 1)) == kNoRank) {
      return std::unexpected("the vocabulary lacks the byte " + std::to_string(b));
    }
  }
  auto pattern = zelvo_common::Regex::compile(pattern_text);
  if (!pattern) return std::unexpected("the pre-tokenisation pattern does not compile: " + pattern.error());
  return BpeEncoder(std::move(vocabulary), std::move(*pattern), std::move(specials));
}

std::size_t BpeEncoder::vocabulary_size() const { return vocabulary_->offsets.size() - 1; }

namespace {

// parts[i] = {start of part i, rank of part i merged with part i + 1}; two sentinels at the end.
using ScanParts = std::vector<std::pair<std::size_t, std::uint32_t>>;

}  // namespace

void BpeEncoder::scan_merge(std::string_view piece, std::vector<std::size_t>& bounds) const {
  thread_local ScanParts parts;
  const Vocabulary& v = *vocabulary_;
  parts.clear();
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) parts.emplace_back(i, v.rank_of(piece.substr(i, 2)));
  parts.emplace_back(piece.size() - 1, kNoRank);
  parts.emplace_back(piece.size(), kNoRank);
  auto rank_after_merge = [&](std::size_t i) {
    return i + 3 < parts.size() ? v.rank_of(piece.substr(parts[i].first, parts[i + 3].first - parts[i].first))
                                : kNoRank;
  };
  while (true) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].second < best) {
        best = parts[i].second;
        at = i;
      }
    }
    if (best == kNoRank) break;
    if (at > 0) parts[at - 1].second = rank_after_merge(at - 1);
    parts[at].second = rank_after_merge(at);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  bounds.clear();
  for (auto& p : parts) bounds.push_back(p.first);
}

std::vector<std::size_t> BpeEncoder::merge_by_scan(std::string_view piece) const {
  std::vector<std::size_t> bounds;
  scan_merge(piece, bounds);
  return bounds;
}

std::vector<std::size_t> BpeEncoder::merge_by_heap(std::string_view piece) const {
  // Parts are named by their start. next[i] is the start of the part after part i (its end), so
  // the pair of part i and its successor spans [i, next[next[i]]). A heap entry is still current
  // when part i is alive and its pair still ends where it did: merges only ever make a pair
  // longer. Among equal ranks the leftmost pair merges first, as in the scan.
  const Vocabulary& v = *vocabulary_;
  const std::size_t n = piece.size();
  std::vector<std::size_t> next(n + 1), prev(n + 1);
  std::vector<bool> alive(n + 1, true);
  for (std::size_t i = 0; i <= n; ++i) {
    next[i] = std::min(i + 1, n);
    prev[i] = i == 0 ? 0 : i - 1;
  }
  struct Entry {
    std::uint32_t rank;
    std::size_t start;
    std::size_t end;
    bool operator>(const Entry& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  auto push_pair = [&](std::size_t i) {
    if (next[i] >= n) return;
    auto end = next[next[i]];
    auto rank = v.rank_of(piece.substr(i, end - i));
    if (rank != kNoRank) heap.push({rank, i, end});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) push_pair(i);
  while (!heap.empty()) {
    auto e = heap.top();
    heap.pop();
    if (!alive[e.start] || next[e.start] >= n || next[next[e.start]] != e.end) continue;
    auto gone = next[e.start];
    alive[gone] = false;
    next[e.start] = next[gone];
    if (next[gone] < n) prev[next[gone]] = e.start;
    push_pair(e.start);
    if (e.start > 0) push_pair(prev[e.start]);
  }
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < n; i = next[i]) bounds.push_back(i);
  bounds.push_back(n);
  return bounds;
}

void BpeEncoder::merge(std::string_view piece, std::vector<std::size_t>& bounds) const {
  if (piece.size() <= kScanLimit) {
    scan_merge(piece, bounds);
  } else {
    bounds = merge_by_heap(piece);
  }
}

template <class Sink>
void BpeEncoder::encode_ordinary(std::string_view text, std::vector<std::size_t>& scratch, Sink& sink) const {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto m = pattern_.find(text, pos);
    if (!m || m->second == m->first) break;
    auto piece = text.substr(m->first, m->second - m->first);
    pos = m->second;
    if (auto rank = vocabulary_->rank_of(piece); rank != kNoRank) {
      sink(rank);
      continue;
    }
    merge(piece, scratch);
    if constexpr (requires { sink.add(std::size_t{}); }) {
      sink.add(scratch.size() - 1);  // a count needs no ranks
    } else {
      for (std::size_t i = 0; i + 1 < scratch.size(); ++i) {
        sink(vocabulary_->rank_of(piece.substr(scratch[i], scratch[i + 1] - scratch[i])));
      }
    }
  }
}

template <class Sink>
void BpeEncoder::encode_with(std::string_view text, Sink&& sink) const {
  std::vector<std::size_t> scratch;
  // Where each special token occurs next; looked for again only once the scan has passed it, so
  // a text full of one special token is not searched to its end for the others each time.
  std::vector<std::size_t> next_at;
  for (const auto& s : specials_) next_at.push_back(text.find(s.first));
  std::size_t pos = 0;
  while (true) {
    // The earliest special token from here on; the text before it is ordinary text.
    std::size_t found = std::string_view::npos;
    const std::pair<std::string, std::uint32_t>* special = nullptr;
    for (std::size_t i = 0; i < specials_.size(); ++i) {
      if (next_at[i] != std::string_view::npos && next_at[i] < pos) next_at[i] = text.find(specials_[i].first, pos);
      if (next_at[i] < found) {
        found = next_at[i];
        special = &specials_[i];
      }
    }
    encode_ordinary(text.substr(pos, found == std::string_view::npos ? std::string_view::npos : found - pos), scratch,
                    sink);
    if (special == nullptr) break;
    sink(special->second);
    pos = found + special->first.size();
  }
}

std::vector<std::uint32_t> BpeEncoder::encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  encode_with(text, [&](std::uint32_t rank) { out.push_back(rank); });
  return out;
}

namespace {
struct Tally {
  std::size_t n = 0;
  void operator()(std::uint32_t) { ++n; }
  void add(std::size_t tokens) { n += tokens; }
};
}  // namespace

std::size_t BpeEncoder::count(std::string_view text) const {
  Tally tally;
  encode_with(text, tally);
  return tally.n;
}

std::string BpeEncoder::decode(std::span<const std::uint32_t> tokens) const {
  std::string out;
  for (auto rank : tokens) {
    if (rank < vocabulary_size()) {
      out += vocabulary_->token(rank);
      continue;
    }
    for (const auto& [text, special_rank] : specials_) {
      if (special_rank == rank) out += text;
    }
  }
  return out;
}

std::span<const std::byte> bundled_o200k_vocabulary() {
  return {reinterpret_cast<const std::byte*>(zelvo_o200k_vocabulary_begin),
          static_cast<std::size_t>(zelvo_o200k_vocabulary_end - zelvo_o200k_vocabulary_begin)};
}

std::shared_ptr<const BpeEncoder> shared_o200k_encoder() {
  // A function-local static is the once-only cell: the first caller builds, callers that arrive
  // meanwhile wait for it, and a failed build is tried again by the next caller.
  static const std::shared_ptr<const BpeEncoder> encoder = [] {
    auto built = BpeEncoder::from_compressed(bundled_o200k_vocabulary());
    if (!built) throw std::logic_error("Failed to initialize o200k_base tokenizer");
    return std::make_shared<const BpeEncoder>(std::move(*built));
  }();
  return encoder;
}

}  // namespace zelvo_context_management
