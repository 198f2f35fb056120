#pragma once

// A JSON tree that keeps what a finished nlohmann DOM loses: members in document order with
// repeated names kept apart, and the byte offset where each value (and each member name) ends
// in the source text. Record readers work on this tree so that they can refuse a repeated
// member and say where in the text a problem lies.
//
// Who owns what:
//  - A JsonNode is a small view: its text, elements and members live elsewhere and must outlive
//    it. Copying a node copies the view, never the tree.
//  - A JsonArena owns the storage of the trees built in it, in a few large blocks that are freed
//    together when the arena goes: a tree of any size is released in one step, without a walk.
//  - A JsonDocument is a tree together with the arena it lives in; parse_json_tree and
//    JsonNode::from_json give one. Every node reached from it lives exactly as long as it.
// A parsed document's arena holds a copy of its text and its nodes, about twice the text's size
// and never more than its own text calls for: a document kept for long (a configuration, one
// message) costs what it is. Keep the values read from a big document, not the document, once
// reading is done, or keep a part of it through JsonDocument::copy_of, which takes only what
// that part needs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvo_common {

struct JsonMember;
class JsonDocument;

class JsonNode {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  JsonNode() = default;
  static JsonNode null() { return JsonNode(); }
  static JsonNode boolean(bool b) { return JsonNode(Kind::Bool, {.b = b}); }
  static JsonNode integer(std::int64_t i) { return JsonNode(Kind::Int, {.i = i}); }
  static JsonNode unsigned_integer(std::uint64_t u) { return JsonNode(Kind::UInt, {.u = u}); }
  static JsonNode floating(double d) { return JsonNode(Kind::Float, {.d = d}); }
  // Views of characters, elements or members that the caller keeps alive for as long as the
  // node is used (JsonArena makes copies it owns). Temporaries are refused: they would be gone.
  static JsonNode string(std::string_view text) { return JsonNode(Kind::String, {.s = text.data()}, text.size()); }
  static JsonNode string(const char* text) { return string(std::string_view(text)); }
  static JsonNode string(std::string&&) = delete;
  static JsonNode array(std::span<const JsonNode> items = {}) {
    return JsonNode(Kind::Array, {.a = items.data()}, items.size());
  }
  static JsonNode array(std::vector<JsonNode>&&) = delete;
  static JsonNode object(std::span<const JsonMember> members = {});
  static JsonNode object(std::vector<JsonMember>&&) = delete;

  // A document converts to its root only by reference: a copy would outlive the arena.
  JsonNode(const JsonDocument&) = delete;
  JsonNode(JsonDocument&&) = delete;
  JsonNode& operator=(const JsonDocument&) = delete;
  JsonNode& operator=(JsonDocument&&) = delete;
  JsonNode(const JsonNode&) = default;
  JsonNode& operator=(const JsonNode&) = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Float; }
  // Integers that nlohmann reads as unsigned are stored as UInt; negative ones as Int.
  bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }

  // Each accessor gives its kind's value, or false, zero, "" or nothing for another kind.
  bool as_bool() const { return kind_ == Kind::Bool && v_.b; }
  std::int64_t as_int() const { return kind_ == Kind::Int ? v_.i : 0; }
  std::uint64_t as_uint() const { return kind_ == Kind::UInt ? v_.u : 0; }
  double as_float() const { return kind_ == Kind::Float ? v_.d : 0.0; }
  std::string_view as_string() const {
    return kind_ == Kind::String ? std::string_view(v_.s, size_) : std::string_view();
  }
  std::span<const JsonNode> as_array() const {
    return kind_ == Kind::Array ? std::span<const JsonNode>(v_.a, size_) : std::span<const JsonNode>();
  }
  std::span<const JsonMember> as_object() const;
  // Elements and members of a tree the caller owns (a document's or an arena's) may be changed
  // in place, and an array or object may keep only its first `count` entries.
  std::span<JsonNode> as_array();
  std::span<JsonMember> as_object();
  void shrink(std::size_t count);

  // First member of that name, or nullptr (also when this is not an object).
  const JsonNode* find(std::string_view key) const;

  // Byte offset just past the end of this value in the parsed text; 0 when unknown.
  std::uint32_t end_offset() const { return end_; }
  void set_end_offset(std::uint32_t end) { end_ = end; }

  // Generic value. A name repeated in one object keeps its first position and its last value.
  nlohmann::ordered_json to_json() const;
  static JsonDocument from_json(const nlohmann::ordered_json& value);

 private:
  union Value {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char* s;
    const JsonNode* a;
    const JsonMember* o;
  };
  JsonNode(Kind kind, Value v, std::size_t size = 0) : v_(v), size_(size), kind_(kind) {}

  Value v_{.u = 0};
  std::size_t size_ = 0;  // characters, elements or members
  std::uint32_t end_ = 0;
  Kind kind_ = Kind::Null;
};

struct JsonMember {
  std::string_view key;
  std::uint32_t key_end = 0;  // byte offset just past the member name's closing quote
  JsonNode value;
};

inline JsonNode JsonNode::object(std::span<const JsonMember> members) {
  return JsonNode(Kind::Object, {.o = members.data()}, members.size());
}

inline std::span<const JsonMember> JsonNode::as_object() const {
  return kind_ == Kind::Object ? std::span<const JsonMember>(v_.o, size_) : std::span<const JsonMember>();
}

// Storage for trees, given out from large blocks and freed all at once with the arena. What it
// hands out stays where it is when the arena is moved.
class JsonArena {
 public:
  JsonArena() = default;
  // The first block holds at least `first_block` bytes.
  explicit JsonArena(std::size_t first_block);
  JsonArena(JsonArena&& other) noexcept;
  JsonArena& operator=(JsonArena&& other) noexcept;
  JsonArena(const JsonArena&) = delete;
  JsonArena& operator=(const JsonArena&) = delete;
  ~JsonArena();

  // Copies of text, elements or members into the arena. Elements and members are copied as
  // nodes: what they refer to must already live here (or longer); member names are copied.
  JsonNode string(std::string_view text);
  JsonNode array(std::span<const JsonNode> items);
  JsonNode object(std::span<const JsonMember> members);
  // A copy of the whole tree under `node`, with its end offsets.
  JsonNode copy(const JsonNode& node);

  // Bytes held in blocks.
  std::size_t capacity() const { return capacity_; }

  // Raw storage, aligned to `align` (a power of two).
  void* allocate(std::size_t bytes, std::size_t align);

 private:
  struct Block;
  void* allocate_slow(std::size_t bytes, std::size_t align);
  void release();

  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  char* limit_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t first_block_ = 0;
};

// A tree and the arena that holds it. It is its root node: readers take it as `const JsonNode&`.
class JsonDocument : public JsonNode {
 public:
  JsonDocument() = default;
  JsonDocument(JsonArena arena, const JsonNode& root) : JsonNode(root), arena_(std::move(arena)) {}
  // The document moved from is left null.
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(JsonDocument&& other) noexcept;
  // A copy gets an arena of its own, of the size its tree needs.
  JsonDocument(const JsonDocument& other);
  JsonDocument& operator=(const JsonDocument& other);

  // A document of its own for the tree under `node` (with its end offsets), in an arena of
  // exactly the size it needs: a part of a large document outlives it without holding it.
  static JsonDocument copy_of(const JsonNode& node);

  const JsonArena& arena() const { return arena_; }

 private:
  JsonArena arena_;
};

// Maximum nesting of arrays and objects accepted from text.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonParseError {
  std::string message;  // with " at line L column C"
};

// Parses one JSON document; only whitespace may follow it.
std::expected<JsonDocument, JsonParseError> parse_json_tree(std::string_view text);

// Line and column (both 1-based, column counted in bytes) of a byte offset in a text.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t offset);

}  // namespace zelvo_common
