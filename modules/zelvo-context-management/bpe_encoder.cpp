#include "zelvo-context-management/bpe_encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <stdexcept>

#include "zelvo-common/unicode.hpp"
#include "zelvo-common/zstd.hpp"
#include "zelvo-context-management/o200k_pretokenizer.hpp"
#include "zelvo-context-management/vocabulary_format.hpp"

// Linked in by zelvo_embed_file from the file that the vocabulary build step writes.
extern "C" {
extern const char zelvo_o200k_vocabulary_begin[];
extern const char zelvo_o200k_vocabulary_end[];
}

namespace zelvo_context_management {

thread_local BpeEncoder::MergeWork BpeEncoder::work_;

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
// Pieces up to this length merge by rescanning the ranks of all adjacent pairs after each merge,
// which is fastest for the short pieces that pre-tokenisation yields; longer ones (runs of one
// character, long words) merge through a heap so that they cost n log n rather than n squared.
constexpr std::size_t kScanLimit = 128;
// Pieces longer than this merge in windows of this size (see BpeEncoder::merge).
constexpr std::size_t kWindow = 8192;
constexpr std::size_t kWindowMargin = 1024;
static_assert(kWindow - kWindowMargin > vocabulary_format::kMaxTokenLength, "every window must keep a token");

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
// The ranked tokens, found by an open-addressing hash table over their bytes. A slot holds a
// token's first eight bytes and its length beside part of its hash, so that a lookup settles
// from the slot alone for tokens of up to eight bytes (most of them) and compares the rest of
// the bytes only for longer ones.
struct BpeEncoder::Vocabulary {
  struct Slot {
    std::uint64_t head = 0;         // the first eight bytes, zero-padded
    std::uint32_t rank_plus_1 = 0;  // 0 for an empty slot
    std::uint32_t check = 0;        // hash bits << 8 | length
  };
  std::string bytes;                   // every token's bytes, in rank order
  std::vector<std::uint32_t> offsets;  // token i is bytes[offsets[i], offsets[i + 1])
  std::vector<Slot> slots;
  std::size_t mask = 0;
  std::size_t max_length = 0;

  std::string_view token(std::uint32_t rank) const {
    return std::string_view(bytes).substr(offsets[rank], offsets[rank + 1] - offsets[rank]);
  }

  static std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  static std::uint64_t head_of(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) return load64(p);
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return lo | std::uint64_t{hi} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);
  }

  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ull;
    x ^= x >> 32;
    return x;
  }

  static std::uint64_t hash(std::string_view s, std::uint64_t head) {
    auto h = mix(head ^ (s.size() * 0x9e3779b97f4a7c15ull));
    for (std::size_t i = 8; i < s.size(); i += 8) h = mix(h ^ load64(s.data() + std::min(i, s.size() - 8)));
    return h;
  }

  static std::uint32_t check_of(std::uint64_t h, std::size_t length) {
    return static_cast<std::uint32_t>(h >> 40 << 8 | length);
  }

  void index() {
    auto n = offsets.size() - 1;
    slots.assign(std::bit_ceil(n * 2), Slot{});
    mask = slots.size() - 1;
    for (std::uint32_t rank = 0; rank < n; ++rank) {
      auto t = token(rank);
      max_length = std::max(max_length, t.size());
      auto head = head_of(t);
      auto h = hash(t, head);
      auto i = h & mask;
      while (slots[i].rank_plus_1 != 0) i = (i + 1) & mask;
      slots[i] = {head, rank + 1, check_of(h, t.size())};
    }
  }

  std::uint32_t rank_of(std::string_view s) const {
    if (s.size() > max_length) return kNoRank;
    auto head = head_of(s);
    auto h = hash(s, head);
    auto check = check_of(h, s.size());
    for (auto i = h & mask; slots[i].rank_plus_1 != 0; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.check != check || slot.head != head) continue;
      auto rank = slot.rank_plus_1 - 1;
      if (s.size() <= 8 || std::memcmp(bytes.data() + offsets[rank] + 8, s.data() + 8, s.size() - 8) == 0) return rank;
    }
    return kNoRank;
  }
};

BpeEncoder::BpeEncoder(std::shared_ptr<const Vocabulary> vocabulary, zelvo_common::Regex pattern,
                       std::vector<std::pair<std::string, std::uint32_t>> specials, bool scans_o200k)
    : vocabulary_(std::move(vocabulary)),
      pattern_(std::move(pattern)),
      specials_(std::move(specials)),
      scans_o200k_(scans_o200k) {}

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
  // The o200k_base expression has a scanner of its own, many times faster than the search.
  bool scans_o200k = pattern_text == kO200kPattern;
  return BpeEncoder(std::move(vocabulary), std::move(*pattern), std::move(specials), scans_o200k);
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
  work_.pair_lookups += piece.size() - 1;
  work_.largest_merge = std::max(work_.largest_merge, piece.size());
  auto rank_after_merge = [&](std::size_t i) {
    if (i + 3 >= parts.size()) return kNoRank;
    ++work_.pair_lookups;
    return v.rank_of(piece.substr(parts[i].first, parts[i + 3].first - parts[i].first));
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

void BpeEncoder::heap_merge(std::string_view piece, std::vector<std::size_t>& bounds) const {
  // Parts are named by their start; next[i] is the start of the part after part i (its end), and
  // rank[i] the rank of part i merged with its successor, kNoRank when that is no token or part
  // i is gone. A heap entry is rank << 32 | start, so the smallest is the lowest rank and, among
  // equal ranks, the leftmost pair, as in the scan. An entry whose rank is no longer its part's
  // is stale; one that matches describes the current pair even if it was pushed for an older
  // one, since the pair's merge depends only on its rank and start.
  // Reused from piece to piece: a long piece reaches here in windows of bounded size.
  thread_local std::vector<std::uint32_t> next, prev, rank;
  thread_local std::vector<std::uint64_t> heap;
  const Vocabulary& v = *vocabulary_;
  const auto n = static_cast<std::uint32_t>(piece.size());
  next.resize(n + 1);
  prev.resize(n + 1);
  rank.assign(n + 1, kNoRank);
  heap.clear();
  for (std::uint32_t i = 0; i <= n; ++i) {
    next[i] = std::min(i + 1, n);
    prev[i] = i == 0 ? 0 : i - 1;
  }
  work_.largest_merge = std::max<std::size_t>(work_.largest_merge, n);
  auto pair_rank = [&](std::uint32_t i) {
    if (next[i] >= n) return kNoRank;
    ++work_.pair_lookups;
    return v.rank_of(piece.substr(i, next[next[i]] - i));
  };
  auto entry = [&](std::uint32_t i) { return std::uint64_t{rank[i]} << 32 | i; };
  auto update = [&](std::uint32_t i) {
    rank[i] = pair_rank(i);
    if (rank[i] == kNoRank) return;
    heap.push_back(entry(i));
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    rank[i] = pair_rank(i);
    if (rank[i] != kNoRank) heap.push_back(entry(i));
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>{});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    auto top = heap.back();
    heap.pop_back();
    auto start = static_cast<std::uint32_t>(top);
    if (rank[start] != top >> 32) continue;
    auto gone = next[start];
    rank[gone] = kNoRank;
    next[start] = next[gone];
    if (next[gone] < n) prev[next[gone]] = start;
    update(start);
    if (start > 0) update(prev[start]);
  }
  bounds.clear();
  for (std::uint32_t i = 0; i < n; i = next[i]) bounds.push_back(i);
  bounds.push_back(n);
}

std::vector<std::size_t> BpeEncoder::merge_by_heap(std::string_view piece) const {
  std::vector<std::size_t> bounds;
  heap_merge(piece, bounds);
  return bounds;
}

template <class Emit>
void BpeEncoder::merge(std::string_view piece, Emit&& emit) const {
  thread_local std::vector<std::size_t> bounds;
  if (piece.size() <= kScanLimit) {
    scan_merge(piece, bounds);
    emit(piece, bounds);
    return;
  }
  // A long piece merges window by window, so that time stays linear and memory bounded. Of each
  // window only the tokens that end at least kWindowMargin bytes before its cut are kept; the
  // next window starts where the last kept token ends. A boundary of the whole piece's merge
  // splits it into two parts that merge on their own exactly as they do within it, so the
  // result is exact as long as the cut's effect on the merges does not reach back across the
  // margin; on runs of one or a few characters it reaches a few tokens.
  //
  // What a window keeps depends on its bytes alone, and a run of one character (or a short
  // repeated pattern) gives the same window again and again: the last few windows' results are
  // kept for reuse, so such runs cost little more than comparing bytes.
  struct Window {
    std::string text;
    std::vector<std::size_t> bounds;
  };
  thread_local std::array<Window, 4> recent;
  thread_local std::size_t oldest = 0;
  std::size_t start = 0;
  while (piece.size() - start > kWindow) {
    auto window = piece.substr(start, kWindow);
    auto known = std::find_if(recent.begin(), recent.end(), [&](const Window& w) { return w.text == window; });
    if (known == recent.end()) {
      known = recent.begin() + static_cast<std::ptrdiff_t>(oldest);
      oldest = (oldest + 1) % recent.size();
      heap_merge(window, known->bounds);
      auto kept = std::upper_bound(known->bounds.begin(), known->bounds.end(), kWindow - kWindowMargin) - 1;
      known->bounds.erase(kept + 1, known->bounds.end());
      known->text = window;
    }
    auto end = known->bounds.back();
    emit(window.substr(0, end), known->bounds);
    start += end;
  }
  heap_merge(piece.substr(start), bounds);
  emit(piece.substr(start), bounds);
}

std::vector<std::size_t> BpeEncoder::merge_by_windows(std::string_view piece) const {
  std::vector<std::size_t> out{0};
  std::size_t offset = 0;
  merge(piece, [&](std::string_view part, const std::vector<std::size_t>& bounds) {
    for (std::size_t i = 1; i < bounds.size(); ++i) out.push_back(offset + bounds[i]);
    offset += part.size();
  });
  return out;
}

BpeEncoder::MergeWork BpeEncoder::take_merge_work() { return std::exchange(work_, {}); }

template <class Fn>
void BpeEncoder::for_each_piece(std::string_view text, bool by_pattern, Fn&& fn) const {
  if (scans_o200k_ && !by_pattern) {
    for (std::size_t pos = 0; pos < text.size();) {
      auto end = o200k_piece_end(text, pos);
      fn(text.substr(pos, end - pos));
      pos = end;
    }
    return;
  }
  // As the scanner does: the expression sees each well-formed stretch of UTF-8 as a text of its
  // own, and each run of bytes that start no UTF-8 sequence is a piece.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto valid = zelvo_common::utf8_valid_prefix(text.substr(pos));
    if (valid == 0) {
      auto end = pos + 1;
      while (end < text.size() && zelvo_common::utf8_valid_prefix(text.substr(end, 4)) == 0) ++end;
      fn(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    auto part = text.substr(pos, valid);
    for (std::size_t at = 0; at < part.size();) {
      auto m = pattern_.find(part, at);
      if (!m || m->second == m->first) break;
      fn(part.substr(m->first, m->second - m->first));
      at = m->second;
    }
    pos += valid;
  }
}

std::vector<std::string_view> BpeEncoder::pieces(std::string_view text) const {
  std::vector<std::string_view> out;
  for_each_piece(text, false, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

std::vector<std::string_view> BpeEncoder::pieces_by_pattern(std::string_view text) const {
  std::vector<std::string_view> out;
  for_each_piece(text, true, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

template <class Sink>
void BpeEncoder::encode_ordinary(std::string_view text, Sink& sink) const {
  for_each_piece(text, false, [&](std::string_view piece) {
    if (auto rank = vocabulary_->rank_of(piece); rank != kNoRank) {
      sink(rank);
      return;
    }
    merge(piece, [&](std::string_view part, const std::vector<std::size_t>& bounds) {
      if constexpr (requires { sink.add(std::size_t{}); }) {
        sink.add(bounds.size() - 1);  // a count needs no ranks
      } else {
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
          sink(vocabulary_->rank_of(part.substr(bounds[i], bounds[i + 1] - bounds[i])));
        }
      }
    });
  });
}

template <class Sink>
void BpeEncoder::encode_with(std::string_view text, Sink&& sink) const {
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
    encode_ordinary(text.substr(pos, found == std::string_view::npos ? std::string_view::npos : found - pos), sink);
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
