/*
 * Checks the JSON tree parser: which values, offsets and error messages it gives, and how the
 * tree's memory is owned. The program replaces the global allocation functions with counting ones,
 * so a test can bound the number of allocations of a parse and of a release. Counting happens only
 * on a thread where a `CountAllocations` object is alive. The storage tests then destroy, move or
 * overwrite the source of a tree and read the copy afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/json_tree.hpp"

using zelvo_common::JsonNode;
using zelvo_common::parse_json_tree;
using zelvo_testing::HasValue;

// This test program's allocation functions count the calls made on a thread while a count is
// set, so that a test can tell how much work of that kind an operation does.
namespace {

struct AllocationCount {
  std::size_t allocations = 0;
  std::size_t releases = 0;
};
// Null means that nothing is counted. One pointer per thread keeps allocations of other threads
// out of the figures.
thread_local AllocationCount* current_count = nullptr;

// Counts for as long as the object lives. The former pointer is put back at the end, so counts can
// be nested, the inner one taking over for its scope. Copying is deleted because each copy would
// put the pointer back once more, at the wrong time.
class CountAllocations {
 public:
  explicit CountAllocations(AllocationCount& count) : previous_(current_count) { current_count = &count; }
  ~CountAllocations() { current_count = previous_; }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

 private:
  AllocationCount* previous_;
};

void* counted_allocation(std::size_t size) {
  // Counting only adds to a number that already exists and must not allocate, or it would call
  // itself again.
  if (current_count != nullptr) ++current_count->allocations;
  // malloc may return null for size 0, while operator new must return a usable pointer, hence the
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void counted_release(void* p) noexcept {
  // Deleting null is allowed and releases nothing, so it is not counted.
  if (p != nullptr && current_count != nullptr) ++current_count->releases;
  std::free(p);
}

}  // namespace

// The plain, array, sized and nothrow forms are replaced together: memory taken with malloc here
// has to go back through free, whichever form of delete is used.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // This form reports failure by returning null. An exception leaving a noexcept function would
  // end the program.
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_release(p); }

TEST(JsonTree, KeepsRepeatedMembersAndOrder) {
  auto t = parse_json_tree(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(t);
  const auto& members = t->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  // The generic value keeps the first position and the last value of a repeated name.
  EXPECT_EQ(t->to_json().dump(), R"({"b":3,"a":2})");
}

TEST(JsonTree, NumbersKeepTheirKind) {
  // The spelling decides the kind: `1.0` and `1e3` are floats although their values are whole, a
  // minus sign gives Int, and the fourth number is the largest that fits in 64 unsigned bits.
  auto t = parse_json_tree(R"([1, -1, 1.0, 18446744073709551615, 1e3])");
  ASSERT_TRUE(t);
  const auto& a = t->as_array();
  EXPECT_EQ(a[0].kind(), JsonNode::Kind::UInt);
  EXPECT_EQ(a[1].kind(), JsonNode::Kind::Int);
  EXPECT_EQ(a[2].kind(), JsonNode::Kind::Float);
  EXPECT_EQ(a[3].as_uint(), 18446744073709551615ull);
  EXPECT_EQ(a[4].kind(), JsonNode::Kind::Float);
}

TEST(JsonTree, RecordsEndOffsets) {
  std::string text = "{\"a\": \"xy\",\n \"b\": {}}";
  auto t = parse_json_tree(text);
  ASSERT_TRUE(t);
  const auto& m = t->as_object();
  EXPECT_EQ(m[0].key_end, 4u);  // just past "a"
  // The end offset lies just past the value and before the comma, at 10 here, so the text up to it
  // can be cut out without further search.
  EXPECT_EQ(text.substr(0, m[0].value.end_offset()), "{\"a\": \"xy\"");
  EXPECT_EQ(t->end_offset(), text.size());
  // The end of `{}` lies on the second line after the eight characters ` "b": {}`, so the column
  // is the number of characters already read on that line.
  auto pos = zelvo_common::position_of(text, m[1].value.end_offset());
  EXPECT_EQ(pos.line, 2u);
  EXPECT_EQ(pos.column, 8u);
}

TEST(JsonTree, SyntaxErrorsNamePosition) {
  struct Case {
    const char* text;
    const char* starts_with;
  };
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,\n2,\n", "EOF while parsing a value at line 3 column 0"},
      {"", "EOF while parsing a value"},
      {"{\"a\" 1}", "expected `:` at line 1"},
      {"\"\x01\"", "control character"},
  };
  for (const auto& c : cases) {
    auto t = parse_json_tree(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message.rfind(c.starts_with, 0), 0u) << c.text << " -> " << t.error().message;
  }
}

TEST(JsonTree, StringsAndNumbers) {
  // The literal is interrupted to insert the raw bytes of one character, as an escape would not
  // work inside a raw string. `1e-400` is too small for a double and becomes 0.0, unlike `1e400`,
  // which is an error. The last number is one more than 64 unsigned bits can hold and becomes a
  // float.
  auto t = parse_json_tree(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", ")" "\xC3\xA9" R"(", -0, 1e-400, -9223372036854775808, 18446744073709551616])");
  ASSERT_THAT(t, HasValue());
  const auto& a = t->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), "\xC3\xA9");
  EXPECT_EQ(a[3].kind(), JsonNode::Kind::Int);
  EXPECT_EQ(a[4].as_float(), 0.0);
  EXPECT_EQ(a[5].as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[6].kind(), JsonNode::Kind::Float);
}

TEST(JsonTree, RefusesTooDeepNestingWithoutCrashing) {
  // The brackets are never closed, so the expected message also shows that the depth is noticed
  // before the end of the text is reached.
  std::string deep(100000, '[');
  auto t = parse_json_tree(deep);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message.rfind("recursion limit exceeded", 0), 0u);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_json_tree(ok));
}

TEST(JsonTree, RoundTripsThroughGenericValue) {
  auto v = nlohmann::ordered_json::parse(R"({"z":[1,2.5,"s",null,true],"a":{"n":-3}})");
  auto node = JsonNode::from_json(v);
  EXPECT_EQ(node.to_json(), v);
  // A tree made from a generic value has no text behind it, so its offset is 0.
  EXPECT_EQ(node.end_offset(), 0u);
}

// --- storage -----------------------------------------------------------------------------------

using zelvo_common::JsonArena;
using zelvo_common::JsonDocument;
using zelvo_common::JsonMember;

// A node is a view: it can be made from a document only by reference, and never from a string
// that is about to go away.
template <class T>
concept StringViewOf = requires(T&& t) { JsonNode::string(std::forward<T>(t)); };
template <class T>
concept ArrayViewOf = requires(T&& t) { JsonNode::array(std::forward<T>(t)); };
// Turning a document into a node by value would leave a view that can outlive the storage. These
// checks fail at compile time if such a conversion, or a view of a temporary string or vector,
// becomes possible.
static_assert(!std::is_constructible_v<JsonNode, JsonDocument>);
static_assert(!std::is_constructible_v<JsonNode, const JsonDocument&>);
static_assert(!StringViewOf<std::string> && StringViewOf<const std::string&> && StringViewOf<const char*>);
static_assert(!ArrayViewOf<std::vector<JsonNode>> && ArrayViewOf<std::vector<JsonNode>&>);

TEST(JsonTree, ParsingAllocatesBlocksNotValues) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i) text += ',';
    text += R"({"name":"a text longer than any short-string buffer )" + std::to_string(i) +
            R"(","items":[1,"two and more than fifteen bytes",{"three":3}]})";
  }
  text += "]";
  AllocationCount parsing;
  AllocationCount releasing;
  {
    // The optional lets the test choose the moment of destruction, so that releasing the document
    // can be counted apart from parsing it.
    std::optional<decltype(parse_json_tree(text))> doc;
    {
      // The inner scope ends the count before the assertions, which may allocate memory of their
      // own.
      CountAllocations count(parsing);
      doc.emplace(parse_json_tree(text));
    }
    ASSERT_THAT(*doc, HasValue());
    const auto items = (*doc)->as_array();
    ASSERT_EQ(items.size(), 5000u);
    EXPECT_EQ(items[4999].find("name")->as_string(), "a text longer than any short-string buffer 4999");
    EXPECT_EQ(items[4999].find("items")->as_array()[2].find("three")->as_uint(), 3u);
    CountAllocations count(releasing);
    doc.reset();
  }
  // 30,000 strings, arrays and objects: storage comes in blocks that double, and the scratch
  // stacks grow the same way.
  EXPECT_LT(parsing.allocations, 64u);
  EXPECT_LT(releasing.releases, 16u);
}

TEST(JsonTree, DocumentKeepsMemoryInProportionToItsOwnText) {
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + R"({"text":"line )" + std::to_string(i) + R"("})";
  big += "]";
  auto large = parse_json_tree(big);
  ASSERT_THAT(large, HasValue());
  // Such a tree takes about four times its text (24 bytes a value, 48 a member); a block is never
  // larger than all before it together.
  EXPECT_LE(large->arena().capacity(), 8 * big.size());
  // A small value parsed afterwards (a configuration kept for the session) holds a small arena.
  auto small = parse_json_tree(R"({"model":"example","temperature":0.5})");
  ASSERT_THAT(small, HasValue());
  EXPECT_LE(small->arena().capacity(), 1024u);

  // One element kept from the large document takes only its own size and outlives it.
  const std::size_t last = large->as_array().size() - 1;
  // The document moves into an optional so that it can be destroyed below while `part` lives on.
  std::optional<JsonDocument> whole(std::move(*large));
  JsonDocument part = JsonDocument::copy_of(whole->as_array()[last]);
  // The offset is read now because the node is gone after the reset. The copy must keep it,
  // although it refers to the text of the large document.
  const std::uint32_t end = whole->as_array()[last].end_offset();
  whole.reset();
  EXPECT_EQ(part.to_json().dump(), R"({"text":"line 19999"})");
  EXPECT_EQ(part.end_offset(), end);
  EXPECT_LE(part.arena().capacity(), 256u);
  EXPECT_EQ(JsonDocument(part).to_json(), part.to_json());
}

TEST(JsonTree, DocumentMovesAndCopiesWithItsTree) {
  const std::string text = R"({"name":"zelvo","list":[1,"two",{"k":null}]})";
  auto parsed = parse_json_tree(text);
  ASSERT_THAT(parsed, HasValue());
  JsonDocument moved = std::move(*parsed);
  EXPECT_TRUE(parsed->is_null());  // the document moved from is left empty
  EXPECT_EQ(moved.find("name")->as_string(), "zelvo");

  std::optional<JsonDocument> original(std::move(moved));
  JsonDocument copy = *original;
  // This pointer is only compared after the reset, never read through. Different addresses show
  // that the copy has its own characters.
  const char* original_text = original->find("name")->as_string().data();
  original.reset();  // the copy lives in an arena of its own
  EXPECT_NE(copy.find("name")->as_string().data(), original_text);
  EXPECT_EQ(copy.to_json().dump(), R"({"name":"zelvo","list":[1,"two",{"k":null}]})");
  EXPECT_EQ(copy.end_offset(), text.size());
  // The offsets survive both the move and the copy. `"two"` takes 5 characters with its quotes and
  // `"list"` takes 6, so adding these to their positions gives the place just past each.
  EXPECT_EQ(copy.as_object()[1].value.as_array()[1].end_offset(), text.find(R"("two")") + 5);
  EXPECT_EQ(copy.as_object()[1].key_end, text.find(R"("list")") + 6);
}

TEST(JsonTree, ArenaOwnsCopiesOfWhatItIsGiven) {
  JsonArena arena;
  JsonNode tree;
  {
    std::string key = "key that outlives nothing";
    std::string value = "value that outlives nothing";
    std::vector<JsonNode> items = {arena.string(value), JsonNode::integer(-4)};
    // The key is passed as a view of a local string; `arena.object` has to copy it along with the
    // list of members.
    std::vector<JsonMember> members = {{key, 0, arena.array(items)}, {"flag", 0, JsonNode::boolean(true)}};
    tree = arena.object(members);
    // Overwriting with the same length reuses the buffer, so a tree that still pointed there would
    // print `#` characters.
    key.assign(key.size(), '#');
    value.assign(value.size(), '#');
  }
  EXPECT_EQ(tree.to_json().dump(), R"({"key that outlives nothing":["value that outlives nothing",-4],"flag":true})");

  JsonArena other;
  JsonNode copied = other.copy(tree);
  arena = JsonArena();  // frees the first tree
  EXPECT_EQ(copied.to_json().dump(), R"({"key that outlives nothing":["value that outlives nothing",-4],"flag":true})");
}

TEST(JsonTree, ElementsOfAnOwnedTreeChangeInPlace) {
  auto t = parse_json_tree(R"([3,"drop",1,"drop",2])");
  ASSERT_THAT(t, HasValue());
  auto items = t->as_array();
  // The elements are a view of the tree's own storage, so remove_if moves the kept ones to the
  // front in place. The tree still has five elements until `shrink` cuts it to the three before
  // `kept`.
  auto kept = std::remove_if(items.begin(), items.end(), [](const JsonNode& n) { return n.is_string(); });
  t->shrink(static_cast<std::size_t>(kept - items.begin()));
  EXPECT_EQ(t->to_json().dump(), "[3,1,2]");
  t->shrink(10);  // never grows
  EXPECT_EQ(t->as_array().size(), 3u);
}

TEST(JsonTree, AccessorsOfAnotherKindGiveNothing) {
  auto t = parse_json_tree(R"({"s":"text","n":-2})");
  ASSERT_THAT(t, HasValue());
  // Asking for the wrong kind gives an empty view, zero or null instead of an exception, so a
  // caller that has to tell a real 0 from a mismatch must look at the kind first.
  const JsonNode& s = *t->find("s");
  EXPECT_TRUE(s.as_array().empty());
  EXPECT_TRUE(s.as_object().empty());
  EXPECT_EQ(s.as_int(), 0);
  EXPECT_EQ(t->find("n")->as_string(), "");
  EXPECT_EQ(t->find("n")->as_int(), -2);
  EXPECT_EQ(s.find("anything"), nullptr);
}

// Escaped strings are decoded over the parser's copy of the text: each must come out whole, and
// none may disturb the strings, keys or numbers around it.
TEST(JsonTree, EscapedStringsDecodeWithoutDisturbingTheirNeighbours) {
  const std::string pieces[] = {"plain", "tab\there", "quote\"s", "back\\slash", "new\nline", "\xC3\xA9t\xC3\xA9",
                                "emoji \xF0\x9F\x98\x80", "\x01\x1F", "", "/"};
  auto value = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < 200; ++i) {
    std::string s;
    // Entry `i` joins `i % 7 + 1` pieces. For i = 1 these are numbers 7 and 0, the control
    // characters followed by `plain`. Escaped and plain parts thus meet in many combinations and
    // lengths.
    for (std::size_t j = 0; j <= i % 7; ++j) s += pieces[(i * 7 + j * 3) % std::size(pieces)];
    // The string serves as both key and value, with a number and another string after it, so a
    // decoder that writes past its own string would damage something that is compared.
    value.push_back({{s, s}, {"n", i}, {"after", pieces[i % std::size(pieces)]}});
  }
  // Both with the escapes JSON requires and with every non-ASCII character escaped as well.
  for (bool ascii : {false, true}) {
    const std::string text = value.dump(-1, ' ', ascii);
    auto t = parse_json_tree(text);
    ASSERT_THAT(t, HasValue());
    EXPECT_EQ(t->to_json(), value) << (ascii ? "escaped" : "raw");
  }
}
