/*
 * Builds JSON trees whose nodes are small plain values pointing into an arena, and converts them
 * to and from nlohmann's ordered_json. parse_json_tree sizes an arena and runs Parser, which
 * copies the text into it, decodes strings inside that copy and moves each finished container's
 * entries there; a failure is turned into a message with line and column. A document holds the
 * root node together with the arena, so nodes and views taken from it last only as long as its
 * blocks. Moving a document hands the blocks over where they stand, while copying one rebuilds the
 * whole tree in a new arena.
 */
#include "zelvo-common/json_tree.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelvo_common {

static_assert(std::is_trivially_copyable_v<JsonNode> && std::is_trivially_destructible_v<JsonNode>,
              "nodes are copied as bytes and never destroyed one by one");
// Members go through the same memcpy in settle(), and freeing a block runs no destructor for them.
static_assert(std::is_trivially_copyable_v<JsonMember> && std::is_trivially_destructible_v<JsonMember>);

std::span<JsonNode> JsonNode::as_array() {
  if (kind_ != Kind::Array) return {};
  // The node keeps a pointer to const entries; those an arena made lie in writable memory, and
  // JsonArena::copy relies on changing them through this span.
  return {const_cast<JsonNode*>(v_.a), size_};
}

std::span<JsonMember> JsonNode::as_object() {
  if (kind_ != Kind::Object) return {};
  return {const_cast<JsonMember*>(v_.o), size_};
}

// Only lowers the count: the dropped entries stay in the arena until its blocks are freed. A
// larger count changes nothing, and neither does a call on a scalar.
void JsonNode::shrink(std::size_t count) {
  if ((kind_ == Kind::Array || kind_ == Kind::Object) && count < size_) size_ = count;
}

// A linear search that stops at the first match. For {"a":1,"a":2} it finds 1, whereas to_json()
// ends up with 2. The pointer leads into the entries themselves, so it lasts no longer than they
// do.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Strings and names are copied, so the result does not depend on the arena.
nlohmann::ordered_json JsonNode::to_json() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int();
    case Kind::UInt:
      return as_uint();
    case Kind::Float:
      return as_float();
    case Kind::String:
      return std::string(as_string());
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      // ordered_json has no reserve() of its own, so the room is made on the vector beneath it.
      out.get_ref<nlohmann::ordered_json::array_t&>().reserve(size_);
      for (const auto& e : as_array()) out.push_back(e.to_json());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      // ordered_json's operator[] keeps the first position of a name and takes the last value.
      for (const auto& m : as_object()) out[std::string(m.key)] = m.value.to_json();
      return out;
    }
  }
  return nullptr;
}

namespace {

// Works from the leaves up: the children are built first into a temporary vector, which the arena
// then copies at its exact size. Binary and discarded values become null.
JsonNode build_from_json(const nlohmann::ordered_json& value, JsonArena& arena) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      return JsonNode();
    case V::boolean:
      return JsonNode::boolean(value.get<bool>());
    case V::number_integer:
      return JsonNode::integer(value.get<std::int64_t>());
    case V::number_unsigned:
      return JsonNode::unsigned_integer(value.get<std::uint64_t>());
    case V::number_float:
      return JsonNode::floating(value.get<double>());
    case V::string:
      return arena.string(value.get_ref<const std::string&>());
    case V::array: {
      std::vector<JsonNode> items;
      items.reserve(value.size());
      for (const auto& e : value) items.push_back(build_from_json(e, arena));
      return arena.array(items);
    }
    case V::object: {
      std::vector<JsonMember> members;
      members.reserve(value.size());
      // The key is a view of the source's own string for now; arena.object() copies it. key_end is
      // 0 because there is no text to point into.
      for (const auto& [k, v] : value.items()) members.push_back(JsonMember{k, 0, build_from_json(v, arena)});
      return arena.object(members);
    }
    case V::binary:
      break;
  }
  return JsonNode();
}

}  // namespace

JsonDocument JsonNode::from_json(const nlohmann::ordered_json& value) {
  JsonArena arena;
  JsonNode root = build_from_json(value, arena);
  // The root may be copied beside the moved arena because moving changes only the owner of the
  // blocks, not their addresses.
  return JsonDocument(std::move(arena), root);
}

// --- arena -------------------------------------------------------------------------------------

struct JsonArena::Block {
  // Links each block to the one made before it, so release() can reach them all from the newest.
  Block* previous;
  std::size_t size;  // usable bytes after the header
};

namespace {
// Keeps an arena with a tiny or zero first size from starting with blocks of a few bytes.
constexpr std::size_t kSmallestBlock = 256;
// The block header (a pointer and a size), rounded up so that what follows is aligned for anything.
constexpr std::size_t kBlockHeader =
    (sizeof(void*) * 2 + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}  // namespace

// Only notes the size; the first allocate() makes the block, so a document holding just a number
// or a literal takes no memory from the heap.
JsonArena::JsonArena(std::size_t first_block) : first_block_(first_block) {}

// The blocks stay where they are, so nodes pointing into them remain valid. The source is left
// empty: its destructor frees nothing, and it can start over with a block of its own.
JsonArena::JsonArena(JsonArena&& other) noexcept
    : blocks_(std::exchange(other.blocks_, nullptr)),
      next_(std::exchange(other.next_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      first_block_(other.first_block_) {}

// Frees its own blocks before taking the others, which ends every node and view that pointed into
// them. Without the self check, release() would free the very blocks about to be taken.
JsonArena& JsonArena::operator=(JsonArena&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::exchange(other.blocks_, nullptr);
    next_ = std::exchange(other.next_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    first_block_ = other.first_block_;
  }
  return *this;
}

JsonArena::~JsonArena() { release(); }

void JsonArena::release() {
  while (blocks_ != nullptr) {
    // Read before the delete, as the link lies inside the block being freed.
    Block* previous = blocks_->previous;
    ::operator delete(blocks_);
    blocks_ = previous;
  }
  // A null next_ sends the next allocate() to allocate_slow(), so a released arena can be used
  // again.
  next_ = limit_ = nullptr;
  capacity_ = 0;
}

// Hands out memory by moving next_ forward; single pieces are never given back. `align` must be a
// power of two for the mask to work: from 0x1003 with align 8, (0x1003 + 7) & ~7 gives 0x1008.
void* JsonArena::allocate(std::size_t bytes, std::size_t align) {
  auto at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(align - 1);
  // Rounding up may carry `at` past limit_, where the subtraction wraps to a huge number; the
  // second comparison catches that case.
  if (next_ != nullptr && bytes <= reinterpret_cast<std::uintptr_t>(limit_) - at &&
      at <= reinterpret_cast<std::uintptr_t>(limit_)) {
    next_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }
  return allocate_slow(bytes, align);
}

// Adds a block and asks again. The block has room for the request and its worst alignment, so the
// second allocate() succeeds at once. Whatever was left in the older block stays unused.
void* JsonArena::allocate_slow(std::size_t bytes, std::size_t align) {
  // Each new block is as large as all before it together, so that a tree of n bytes takes
  // O(log n) blocks whatever the first size.
  std::size_t size = std::max({bytes + align, capacity_, blocks_ == nullptr ? first_block_ : 0, kSmallestBlock});
  auto* block = static_cast<Block*>(::operator new(kBlockHeader + size));
  block->previous = blocks_;
  block->size = size;
  blocks_ = block;
  // Counts usable bytes without headers and sets the size of the next block: a first size of 1000
  // and small requests give blocks of 1000, 1000, 2000 and 4000.
  capacity_ += size;
  next_ = reinterpret_cast<char*>(block) + kBlockHeader;
  limit_ = next_ + size;
  return allocate(bytes, align);
}

JsonNode JsonArena::string(std::string_view text) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (text.empty()) return JsonNode::string(std::string_view());
  auto* out = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(out, text.data(), text.size());
  return JsonNode::string(std::string_view(out, text.size()));
}

// A shallow copy: the items move into the arena, but strings and containers below them still point
// where they did. Those must lie in this arena or outlive it, unless the caller replaces them as
// copy() does.
JsonNode JsonArena::array(std::span<const JsonNode> items) {
  if (items.empty()) return JsonNode::array();
  auto* out = static_cast<JsonNode*>(allocate(items.size_bytes(), alignof(JsonNode)));
  std::memcpy(static_cast<void*>(out), items.data(), items.size_bytes());
  return JsonNode::array(std::span<const JsonNode>(out, items.size()));
}

JsonNode JsonArena::object(std::span<const JsonMember> members) {
  if (members.empty()) return JsonNode::object();
  auto* out = static_cast<JsonMember*>(allocate(members.size_bytes(), alignof(JsonMember)));
  for (std::size_t i = 0; i < members.size(); ++i) {
    out[i] = members[i];
    // Names are copied too, while values stay shallow as in array(). string() may open a new block
    // here; `out` remains valid because older blocks never move.
    out[i].key = string(members[i].key).as_string();
  }
  return JsonNode::object(std::span<const JsonMember>(out, members.size()));
}

// A deep copy made from the top down: the entries are first copied as they are, then each is
// replaced by its own deep copy. Until then they point into the source, which therefore has to
// stay alive throughout.
JsonNode JsonArena::copy(const JsonNode& node) {
  JsonNode out;
  switch (node.kind()) {
    case JsonNode::Kind::String:
      out = string(node.as_string());
      break;
    case JsonNode::Kind::Array: {
      auto items = node.as_array();
      out = array(items);
      for (auto& item : out.as_array()) item = copy(item);
      break;
    }
    case JsonNode::Kind::Object: {
      out = object(node.as_object());
      // object() has already copied the names, so only the values are left.
      for (auto& member : out.as_object()) member.value = copy(member.value);
      break;
    }
    default:
      out = node;
  }
  // The builders above make fresh nodes without the source's offset. A member's key_end needs no
  // such step, as it is copied with the member.
  out.set_end_offset(node.end_offset());
  return out;
}

JsonDocument::JsonDocument(JsonDocument&& other) noexcept
    : JsonNode(static_cast<const JsonNode&>(other)), arena_(std::move(other.arena_)) {
  // The arena has gone to the new document, so the source becomes null rather than pointing at
  // memory it no longer owns.
  static_cast<JsonNode&>(other) = JsonNode();
}

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    static_cast<JsonNode&>(*this) = static_cast<const JsonNode&>(other);
    // Taking the other arena frees this document's old blocks; nodes and views obtained from it
    // earlier end here.
    arena_ = std::move(other.arena_);
    static_cast<JsonNode&>(other) = JsonNode();
  }
  return *this;
}

namespace {

// The arena bytes that JsonArena::copy takes for the tree under `node`, alignment included.
std::size_t copy_size(const JsonNode& node) {
  std::size_t bytes = 0;
  switch (node.kind()) {
    case JsonNode::Kind::String:
      bytes += node.as_string().size();
      break;
    case JsonNode::Kind::Array:
      if (!node.as_array().empty()) bytes += node.as_array().size_bytes() + alignof(JsonNode) - 1;
      for (const auto& item : node.as_array()) bytes += copy_size(item);
      break;
    case JsonNode::Kind::Object:
      if (!node.as_object().empty()) bytes += node.as_object().size_bytes() + alignof(JsonMember) - 1;
      for (const auto& member : node.as_object()) bytes += member.key.size() + copy_size(member.value);
      break;
    default:
      break;
  }
  return bytes;
}

}  // namespace

// Takes a node from anywhere in a tree, not just a root; the result owns all it points to and may
// outlive the source.
JsonDocument JsonDocument::copy_of(const JsonNode& node) {
  JsonArena arena(copy_size(node));
  JsonNode root = arena.copy(node);
  return JsonDocument(std::move(arena), root);
}

JsonDocument::JsonDocument(const JsonDocument& other) : JsonDocument(copy_of(other)) {}

JsonDocument& JsonDocument::operator=(const JsonDocument& other) {
  // The copy is complete before anything here changes, so a failed allocation leaves this document
  // as it was. The temporary then goes through the move assignment.
  if (this != &other) *this = JsonDocument(other);
  return *this;
}

// Columns count bytes, not characters, and an offset past the end is cut to the end. In "ab\ncd",
// offset 5 lies on the second line, which starts at 3, and gives column 2: the d just before it.
TextPosition position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters
// and every non-ASCII byte.
constexpr std::array<bool, 256> make_string_special() {
  // 0x7F is not among them: JSON allows it unescaped in a string.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}
constexpr auto kStringSpecial = make_string_special();

// The first byte at or after p that ends a plain run, or end.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Runs only while sixteen bytes are left, so the load never passes the end; the table handles
  // the rest.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, controls and every non-ASCII byte are below the space.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    // Bit i of the mask stands for byte i: a quote at byte 5 gives 0x20, which has five trailing
    // zeros.
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kStringSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A direct parser into an arena. The text is copied into the arena whole, and strings are views
// of that copy: a string with escapes is decoded in place, as its decoded form is never longer.
// Nodes are gathered on scratch stacks shared by all levels and copied as bytes into the arena
// once their array or object closes, so that each container takes exactly its size; nothing is
// allocated per value and nothing is destroyed per value.
class Parser {
 public:
  Parser(std::string_view text, JsonArena& arena)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), arena_(arena) {
    // The tree must not depend on the caller's text, and decoding needs bytes it may write. Empty
    // text leaves copy_ null, which is never used, as no string can start there.
    if (!text.empty()) {
      copy_ = static_cast<char*>(arena_.allocate(text.size(), 1));
      std::memcpy(copy_, text.data(), text.size());
    }
  }

  bool parse_document(JsonNode& out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    // Without this check, "1 2" would pass as 1.
    if (p_ != end_) return fail_at_next("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  // Offsets in nodes have 32 bits; positions beyond that stay at the largest value instead of
  // wrapping round to small ones.
  std::uint32_t offset() const {
    auto off = static_cast<std::size_t>(p_ - begin_);
    return off > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(off);
  }

  // The error names the character it stopped at (or the end of the text).
  bool fail_at_next(const char* message) {
    error_ = message;
    // Counting the offending character makes position_of() give its own column, starting from 1.
    // At the end of the text there is none to count.
    error_offset_ = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
  }
  bool fail_here(const char* message) {
    error_ = message;
    error_offset_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // Picks the reader by the first byte. Callers skip white space beforehand, and each value
  // records the offset just past its last byte. `depth` is the number of containers already open
  // around it.
  bool parse_value(JsonNode& out, std::size_t depth) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    switch (*p_) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        out = JsonNode::string(s);
        out.set_end_offset(offset());
        return true;
      }
      case 't':
        return parse_literal("true", JsonNode::boolean(true), out);
      case 'f':
        return parse_literal("false", JsonNode::boolean(false), out);
      case 'n':
        return parse_literal("null", JsonNode::null(), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail_at_next("expected value");
    }
  }

  bool parse_literal(std::string_view word, JsonNode value, JsonNode& out) {
    // Compared letter by letter so that the error falls on the first wrong one: "nulx" fails at
    // column 4.
    for (char c : word) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ != c) return fail_at_next("expected ident");
      ++p_;
    }
    out = value;
    out.set_end_offset(offset());
    return true;
  }

  // Walks the JSON grammar first to find where the number ends, then converts exactly that range.
  // from_chars alone would be too lenient, since it takes forms such as "01" and "1." that JSON
  // forbids.
  bool parse_number(JsonNode& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      // A zero may only stand alone before the fraction or exponent: "0.5" is fine, "012" fails at
      // the 1.
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_at_next("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail_at_next("invalid number");
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      // A fraction or an exponent makes the value floating even when it is whole, so 1.0 and 1e2
      // do not become integers.
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail_at_next("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail_at_next("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      // The minus sign is left out because the magnitude is read as unsigned.
      const char* digits = negative ? start + 1 : start;
      std::uint64_t value = 0;
      auto r = std::from_chars(digits, p_, value);
      if (r.ec == std::errc()) {
        if (!negative) {
          out = JsonNode::unsigned_integer(value);
          out.set_end_offset(offset());
          return true;
        }
        // The magnitude may reach 2^63, one more than the largest positive value. For
        // -9223372036854775808, 0 - value wraps to the bit pattern of the smallest int64_t. One
        // further, and the number is read as floating point.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out = JsonNode::integer(static_cast<std::int64_t>(0 - value));
          out.set_end_offset(offset());
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, as JSON readers commonly do.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // from_chars reports too large and too small alike and leaves d unchanged. strtod tells them
    // apart: 1e-400 gives 0, while 1e400 gives infinity and is refused.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (or a subnormal); only overflow is an error.
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
      if (!std::isfinite(d)) return fail_here("number out of range");
    } else if (r.ec != std::errc()) {
      return fail_here("invalid number");
    }
    out = JsonNode::floating(d);
    out.set_end_offset(offset());
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Steps digit by digit, so an error points at the bad one. For 00e9 the value goes 0, 0, 0xE,
  // 0xE9.
  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      int d = hex_digit(*p_);
      if (d < 0) return fail_at_next("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // Writes one to four bytes and moves w past them. Expects a code point up to 0x10FFFF that is no
  // surrogate, which take_escape() sees to. 0xE9 becomes 0xC3 0xA9.
  static void put_utf8(char*& w, std::uint32_t cp) {
    if (cp < 0x80) {
      *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *w++ = static_cast<char>(0xC0 | (cp >> 6));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (cp >> 12));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (cp >> 18));
      *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at p, or 0.
  std::size_t utf8_sequence(const char* p) const {
    auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t left = static_cast<std::size_t>(end_ - p);
    // The bound is checked before the byte is read, so a character cut off by the end of the text
    // counts as malformed.
    auto cont = [&](std::size_t i) { return i < left && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      auto b1 = static_cast<unsigned char>(p[1]);
      if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      auto b1 = static_cast<unsigned char>(p[1]);
      // Below 0x90 the value would be under U+10000, which three bytes can hold: an overlong form.
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      // 0xF4 0x90 would begin at U+110000, past the last code point U+10FFFF.
      if (b0 == 0xF4 && b1 >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Where the byte at `at` of the text stands in the arena's copy.
  char* in_copy(const char* at) const { return copy_ + (at - begin_); }

  // The string's text as a view of the arena's copy of the text.
  bool parse_string(std::string_view& out) {
    ++p_;  // opening quote
    const char* start = p_;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) return fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(in_copy(start), static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (!take_utf8(c)) return false;
    }
    // Decoded text is written over the copy behind the reading position, which it never passes.
    char* w = in_copy(p_);
    // Each round takes one escape and then the plain run after it, which may be empty when two
    // escapes meet.
    for (;;) {
      if (!take_escape(w)) return false;
      const char* run = p_;
      for (;;) {
        p_ = skip_plain(p_, end_);
        if (p_ == end_) return fail_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\') break;
        if (!take_utf8(c)) return false;
      }
      const auto length = static_cast<std::size_t>(p_ - run);
      // memcpy is enough because the run is read from the caller's text, not from the copy being
      // written. Reading from the copy would make the two ranges overlap.
      std::memcpy(w, run, length);
      w += length;
      if (*p_ == '"') {
        out = std::string_view(in_copy(start), static_cast<std::size_t>(w - in_copy(start)));
        ++p_;
        return true;
      }
    }
  }

  // Steps over one well-formed UTF-8 character at p_, whose first byte is c (not ASCII); a
  // control character fails.
  bool take_utf8(unsigned char c) {
    // The callers have dealt with the quote and the backslash, so a byte that stopped the scan is
    // either a control character or non-ASCII.
    if (c < 0x20) return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    const std::size_t n = utf8_sequence(p_);
    if (n == 0) return fail_at_next("invalid unicode code point");
    p_ += n;
    return true;
  }

  // Decodes the escape at p_ (a backslash) to w.
  bool take_escape(char*& w) {
    ++p_;  // backslash
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *w++ = e;
        break;
      case 'b':
        *w++ = '\b';
        break;
      case 'f':
        *w++ = '\f';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        // The second half of a pair cannot come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return fail_here("unexpected end of hex escape");
          }
          p_ += 2;
          std::uint32_t low = 0;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(w, cp);
        break;
      }
      default:
        // Steps back onto the unknown letter, so that the error names it and not the character
        // after it.
        --p_;
        return fail_at_next("invalid escape");
    }
    return true;
  }

  bool enter(std::size_t depth) {
    // The outermost container has depth 0, so exactly kMaxJsonDepth levels may be open. The limit
    // bounds the recursion of parse_value(). Depth is passed by value and needs no undoing on the
    // way out.
    if (depth + 1 > kMaxJsonDepth) return fail_at_next("recursion limit exceeded");
    return true;
  }

  // Moves the entries gathered on a scratch stack from `base` on into the arena.
  template <class T>
  std::span<const T> settle(std::vector<T>& stack, std::size_t base) {
    // Inner containers have settled before this one closes, so all entries from `base` on belong
    // to it.
    const std::size_t count = stack.size() - base;
    if (count == 0) return {};
    auto* out = static_cast<T*>(arena_.allocate(count * sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(out), stack.data() + base, count * sizeof(T));
    // Shrinking a vector keeps its capacity, so later containers reuse the room.
    stack.resize(base);
    return {out, count};
  }

  // In [1,[2,3],4] the inner array starts with base 1, gathers 2 and 3, settles them and leaves
  // only the 1 on the stack; its node is then pushed, followed by 4, and the outer array settles
  // three entries.
  bool parse_array(JsonNode& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    std::size_t base = value_stack_.size();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        // A local rather than a slot on the stack, as parsing a nested array may grow the stack
        // and move its entries.
        JsonNode item;
        if (!parse_value(item, depth + 1)) return false;
        value_stack_.push_back(item);
        skip_ws();
        if (p_ == end_) return fail_here("EOF while parsing a list");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == ']') return fail_at_next("trailing comma");
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          break;
        }
        return fail_at_next("expected `,` or `]`");
      }
    }
    out = JsonNode::array(settle(value_stack_, base));
    out.set_end_offset(offset());
    return true;
  }

  // Works like parse_array() with a stack of its own for members. Repeated names are all kept, in
  // the order of the text.
  bool parse_object(JsonNode& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    std::size_t base = member_stack_.size();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail_here("EOF while parsing an object");
        // The empty object was handled above, so a brace can only turn up here after a comma.
        if (*p_ != '"') return fail_at_next(*p_ == '}' ? "trailing comma" : "key must be a string");
        JsonMember member;
        if (!parse_string(member.key)) return false;
        // Taken right after the closing quote, before white space and the colon are passed.
        member.key_end = offset();
        skip_ws();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ != ':') return fail_at_next("expected `:`");
        ++p_;
        skip_ws();
        if (!parse_value(member.value, depth + 1)) return false;
        member_stack_.push_back(member);
        skip_ws();
        if (p_ == end_) return fail_here("EOF while parsing an object");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return fail_at_next("expected `,` or `}`");
      }
    }
    out = JsonNode::object(settle(member_stack_, base));
    out.set_end_offset(offset());
    return true;
  }

  // Walks the caller's text, which is only needed while parsing; the copy is never read from, as
  // decoding overwrites it.
  const char* p_;
  const char* begin_;
  const char* end_;
  JsonArena& arena_;
  char* copy_ = nullptr;
  // Entries of all open containers, outermost first; each level remembers its own base.
  std::vector<JsonNode> value_stack_;
  std::vector<JsonMember> member_stack_;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

// On failure the arena goes away with everything built so far, and only the message leaves. The
// line and column are worked out just then, so text that parses does not pay for the search.
std::expected<JsonDocument, JsonParseError> parse_json_tree(std::string_view text) {
  // Strings take at most the text's own size, and the nodes of text that is mostly strings fit
  // in as much again; pages of the block that stay unused are never touched.
  JsonArena arena(2 * text.size());
  Parser parser(text, arena);
  JsonNode root;
  if (!parser.parse_document(root)) {
    auto pos = position_of(text, parser.error_offset());
    return std::unexpected(
        JsonParseError{fmt::format("{} at line {} column {}", parser.error(), pos.line, pos.column)});
  }
  // The parser is done with the arena by now, and the root's pointers stay good because the blocks
  // do not move.
  return JsonDocument(std::move(arena), root);
}

}  // namespace zelvo_common
