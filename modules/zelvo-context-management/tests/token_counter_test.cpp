/*
 * Checks token counting from single texts up to whole chat requests with tool definitions. Plain
 * texts are compared with counts recorded in reference_texts.hpp, which checks the encoding
 * itself. The chat and tool tests mostly count the exact string the counter is expected to build,
 * such as "call_2:list:None", and add literal overheads, so they check notation and sums. Cache
 * tests watch encodings(), cached_texts() and is_cached() to tell a hit from a fresh encoding.
 * Counters come from create_token_counter and share one encoder, while each test starts with an
 * empty cache of its own.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reference_texts.hpp"
#include "testing/async_run.hpp"
#include "zelvo-context-management/bpe_encoder.hpp"
#include "zelvo-context-management/token_counter.hpp"

namespace {

using namespace zelvo_context_management;
namespace pt = zelvo_provider_types;
using zelvo_test::reference_count;

using zelvo_testing::run_async;

// A counter from create_token_counter, awaited inside a coroutine as its callers do.
boost::asio::awaitable<std::optional<TokenCounter>> created_counter() {
  auto counter = co_await create_token_counter();
  // An error leaves as an exception, so a normal return holds a filled optional. new_counter
  // relies on this when it dereferences the result unchecked.
  if (!counter) throw std::runtime_error(counter.error());
  // TokenCounter declares move operations and therefore has no copy constructor, so the counter
  // has to be moved out of the expected.
  co_return std::move(*counter);
}

TokenCounter new_counter() { return std::move(*run_async(created_counter())); }

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (auto b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace

TEST(TokenCacheKey, IsTheBlake3DigestAndTheLength) {
  // Official BLAKE3 test vectors: the empty input, "abc", and 1025 bytes of the pattern i % 251
  // (one byte past the first chunk, so the tree mode is used).
  std::string pattern;
  // The cast keeps the byte pattern of values above 127, even where char is signed.
  for (int i = 0; i < 1025; ++i) pattern.push_back(static_cast<char>(i % 251));
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {pattern, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
  };
  for (const auto& c : cases) {
    auto key = TokenCacheKey::of(c.text);
    EXPECT_EQ(hex(key.digest), c.digest) << c.text.size();
    EXPECT_EQ(key.length, c.text.size());
  }
  // Both texts have three bytes, so only the digests can make these keys differ.
  EXPECT_NE(TokenCacheKey::of("abc"), TokenCacheKey::of("abd"));
}

TEST(TokenCounter, CountsAsTheReferenceImplementation) {
  auto counter = new_counter();
  for (const auto& r : zelvo_test::reference_texts()) {
    EXPECT_EQ(counter.count_tokens(r.text), r.count) << r.text.substr(0, 60);
    // The second time comes from the cache and agrees.
    EXPECT_EQ(counter.count_tokens(r.text), r.count) << r.text.substr(0, 60);
  }
}

// A count of zero must still be stored as an entry. The lookup tests whether an entry was found,
// not whether its count is nonzero, so the empty text is a hit the next time.
TEST(TokenCounter, EmptyTextCountsZeroAndIsCached) {
  auto counter = new_counter();
  EXPECT_EQ(counter.count_tokens(""), 0u);
  EXPECT_TRUE(counter.is_cached(""));
  EXPECT_EQ(counter.cached_texts(), 1u);
}

// Follows encodings() through each call: the first count of a text raises it by one and a repeat
// leaves it alone, giving 1, 1, 2, 3. Two of the texts are both 13 bytes long, so a cache that
// compared lengths alone would answer the second with the count of the first and stay at 1.
TEST(TokenCounter, EncodesATextOnceAndKeysSameLengthTextsApart) {
  auto counter = new_counter();
  const std::string a = "Hello, world!";
  const std::string b = "a    b\t\tc\n\n\nd \n \n e";
  ASSERT_EQ(a.size(), 13u);
  const std::string same_length_as_a = "<|endoftext|>";  // 13 bytes too, one token
  ASSERT_EQ(same_length_as_a.size(), a.size());
  EXPECT_EQ(counter.count_tokens(a), reference_count(a));
  EXPECT_EQ(counter.count_tokens(a), reference_count(a));
  EXPECT_EQ(counter.encodings(), 1u);
  EXPECT_EQ(counter.count_tokens(same_length_as_a), reference_count(same_length_as_a));
  EXPECT_EQ(counter.encodings(), 2u);
  EXPECT_EQ(counter.count_tokens(b), reference_count(b));
  EXPECT_EQ(counter.encodings(), 3u);
  EXPECT_EQ(counter.cached_texts(), 3u);
}

// Fills the cache to its 1024 entries and then goes one past. Looking up text(0) makes text(1) the
// oldest, so adding text(1024) drops text(1) and not text(0).
TEST(TokenCounter, DropsTheLeastRecentlyUsedTextPastCapacity) {
  auto counter = new_counter();
  auto text = [](int i) { return "text number " + std::to_string(i); };
  for (int i = 0; i < 1024; ++i) counter.count_tokens(text(i));
  EXPECT_EQ(counter.cached_texts(), 1024u);
  counter.count_tokens(text(0));  // looked up again: now the most recently used
  // Still 1024, which shows that the lookup of text(0) was a hit.
  EXPECT_EQ(counter.encodings(), 1024u);
  counter.count_tokens(text(1024));
  EXPECT_EQ(counter.cached_texts(), 1024u);
  EXPECT_TRUE(counter.is_cached(text(0)));
  EXPECT_FALSE(counter.is_cached(text(1)));
  EXPECT_TRUE(counter.is_cached(text(2)));
  EXPECT_TRUE(counter.is_cached(text(1024)));
  // The dropped text is encoded again when asked for.
  counter.count_tokens(text(1));
  // 1024 first counts, one for text(1024) and one for the returning text(1) make 1026. That last
  // insert drops text(2), the oldest entry by then. The is_cached checks above do not refresh
  // anything, otherwise text(2) would have survived.
  EXPECT_EQ(counter.encodings(), 1026u);
  EXPECT_FALSE(counter.is_cached(text(2)));
}

TEST(TokenCounter, CountersHaveCachesOfTheirOwn) {
  auto first = new_counter();
  auto second = new_counter();
  first.count_tokens("Hello, world!");
  EXPECT_TRUE(first.is_cached("Hello, world!"));
  EXPECT_FALSE(second.is_cached("Hello, world!"));
  EXPECT_EQ(second.cached_texts(), 0u);
}

TEST(TokenCounter, FirstUseFromManyThreadsBuildsOneSharedEncoder) {
  // Run as its own process (as CTest does), this is the process's first use of the encoder.
  constexpr int kThreads = 8;
  // Holds each thread until all eight have arrived, so that their creation calls overlap as far as
  // possible. The count must equal the number of threads started, or the waiting never ends.
  std::barrier start(kThreads);
  // The slots are optional because TokenCounter has no default constructor. The vector has its
  // full size before any thread starts and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::optional<TokenCounter>> counters(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      counters[i] = run_async(created_counter());
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, so this call cannot be the one that builds the encoder. Equal pointers
  // below mean that the racing calls all received the same object.
  const auto* shared = shared_o200k_encoder().get();
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  for (auto& c : counters) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->encoder().get(), shared);
    EXPECT_EQ(c->count_tokens(text), reference_count(text));
  }
}

TEST(TokenCounter, OneCounterServesManyThreads) {
  auto counter = new_counter();
  const auto& texts = zelvo_test::reference_texts();
  std::vector<std::thread> threads;
  // Mismatches are added up atomically and asserted once after the joins, so the worker threads
  // make no test assertions themselves.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Thread t starts 7 * t texts further on and wraps round, so at any moment the threads
          // tend to work on different texts. With more than 14 texts, for example, thread 2 starts
          // at index 14.
          const auto& r = texts[(i + static_cast<std::size_t>(t) * 7) % texts.size()];
          if (counter.count_tokens(r.text) != r.count) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Holds as long as the reference texts are distinct and number at most 1024. encodings() has no
  // fixed value here, since threads that miss on the same text at the same time each encode it,
  // but they store it under one key.
  EXPECT_EQ(counter.cached_texts(), texts.size());
}

// --- chat requests -----------------------------------------------------------------------------

namespace {

// agent_visible decides whether count_chat_tokens looks at the message at all. A hidden message
// adds neither its content nor its overhead.
pt::Message message_of(std::vector<pt::MessageContent> content, bool agent_visible = true) {
  pt::Message m = pt::new_user_message();
  m.content = std::move(content);
  m.metadata.agent_visible = agent_visible;
  return m;
}

// Passing nullopt for the arguments gives the "None" notation, an object gives "Some(...)".
pt::MessageContent tool_request(std::string id, std::string name, std::optional<nlohmann::ordered_json> arguments) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return pt::ToolRequest{std::move(id), std::move(call), std::nullopt, std::nullopt};
}

// Holds an error in place of the call, so there is no name or arguments to count and the counter
// skips the item.
pt::MessageContent failed_tool_request() {
  pt::ToolResult<pt::mcp::CallToolRequestParams> call = std::unexpected(pt::mcp::ErrorData{-32602, "bad call", {}});
  return pt::ToolRequest{"call_9", std::move(call), std::nullopt, std::nullopt};
}

pt::MessageContent tool_response(std::vector<pt::mcp::Content> content) {
  pt::mcp::CallToolResult result;
  result.content = std::move(content);
  return pt::ToolResponse{"call_1", std::move(result), std::nullopt};
}

pt::mcp::TextContent text(std::string t) { return pt::mcp::TextContent{std::move(t), {}, {}}; }
pt::mcp::ImageContent image() { return pt::mcp::ImageContent{"aGVsbG8=", "image/png", {}, {}}; }

}  // namespace

// Each expected value is a sum of 3 for the request, 4 for each visible message, 4 for a system
// prompt that is not empty, and the tokens of the texts. The frequent 7 is therefore 3 + 4: one
// visible message whose items add nothing.
TEST(ChatTokens, FixedOverheads) {
  auto counter = new_counter();
  // Several sums below write the token count of "a" as a literal 1.
  ASSERT_EQ(reference_count("a"), 1u);
  const std::string hello = "Hello, world!";
  struct Case {
    const char* name;
    std::string system;
    std::vector<pt::Message> messages;
    // The texts of one tool response are joined with a newline and counted as one string, hence
    // hello + "\na" in that case. Separate text items of a message are counted one by one and
    // added.
    std::size_t expected;
  } cases[] = {
      {"nothing", "", {}, 3},
      {"empty visible message", "", {message_of({})}, 7},
      {"hidden message", "", {message_of({pt::text_item(hello)}, false)}, 3},
      {"one-token system prompt", "a", {}, 3 + 1 + 4},
      {"text", "", {message_of({pt::text_item(hello)})}, 7 + reference_count(hello)},
      {"two texts, one hidden message",
       "a",
       {message_of({pt::text_item(hello), pt::text_item("a")}), message_of({pt::text_item(hello)}, false)},
       3 + 5 + 4 + reference_count(hello) + 1},
      {"failed call, thinking, image",
       "",
       {message_of({failed_tool_request(), pt::ThinkingContent{"Hello, world!", "sig"}, pt::ImageContent{"aGk=", "image/png", {}, {}}})},
       7},
      {"error response",
       "",
       {message_of({pt::ToolResponse{"call_1", std::unexpected(pt::mcp::ErrorData{-1, "Hello, world!", {}}), {}}})},
       7},
      {"response with two texts", "", {message_of({tool_response({text(hello), image(), text("a")})})},
       7 + counter.count_tokens(hello + "\na")},
      {"response with only an image", "", {message_of({tool_response({image()})})}, 7},
      {"notification and error items",
       "",
       {message_of({pt::SystemNotificationContent{pt::SystemNotificationType::InlineMessage, hello, {}},
                    pt::ErrorContent{pt::MessageErrorKind::Other, hello}})},
       7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counter.count_chat_tokens(c.system, c.messages, {}), c.expected) << c.name;
  }
}

TEST(ChatTokens, ToolRequestsCountIdNameAndArguments) {
  auto counter = new_counter();
  // ordered_json keeps the keys in insertion order, so the dump is
  // {"path":"/tmp/x","lines":[1,2],"deep":{"ok":true}} and the expected string can be built from
  // the same object.
  nlohmann::ordered_json args = {{"path", "/tmp/x"}, {"lines", {1, 2}}, {"deep", {{"ok", true}}}};
  auto with_args = message_of({tool_request("call_1", "read_file", args)});
  auto without_args = message_of({tool_request("call_2", "list", std::nullopt)});
  auto with_args_count = counter.count_chat_tokens("", std::span(&with_args, 1), {});
  EXPECT_EQ(with_args_count, 7 + counter.count_tokens("call_1:read_file:Some(" + args.dump() + ")"));
  EXPECT_EQ(counter.count_chat_tokens("", std::span(&without_args, 1), {}),
            7 + counter.count_tokens("call_2:list:None"));
  // Every key and value is part of what is counted.
  nlohmann::ordered_json longer = args;
  // Changes a nested value and leaves the keys alone, so a count that stopped at the top level
  // would not grow.
  longer["deep"]["ok"] = "a considerably longer value that changes the count";
  auto changed = message_of({tool_request("call_1", "read_file", longer)});
  EXPECT_GT(counter.count_chat_tokens("", std::span(&changed, 1), {}), with_args_count);
}

namespace {

// The default schema is an empty object, which has no properties and adds nothing to the count.
pt::mcp::Tool tool(std::string name, std::optional<std::string> description,
                   nlohmann::ordered_json schema = nlohmann::ordered_json::object()) {
  pt::mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  return t;
}

}  // namespace

// The literals are 7 for each tool, 12 once for a list that is not empty, 3 for a property list
// that is not empty, and 3 for each property. A property with an enum array pays 3 for each string
// value in place of its own 3.
TEST(ToolTokens, Overheads) {
  auto counter = new_counter();
  auto c = [&](const std::string& s) { return counter.count_tokens(s); };
  using J = nlohmann::ordered_json;
  // "odd" has a plain string where an object is expected. Its type and description then count as
  // empty, giving the line "odd::".
  J with_properties = {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", "The file to read.."}}},
                         {"count", {{"type", "integer"}}},
                         {"odd", "not an object"}}}};
  // In "mode" only the strings "fast" and "careful" count, the number and the null are skipped.
  // The enum of "level" is a string and not an array, so that property is charged like an ordinary
  // one.
  J with_enum = {{"properties",
                  {{"mode", {{"type", "string"}, {"description", "How."}, {"enum", {"fast", 3, "careful", nullptr}}}},
                   {"level", {{"type", "string"}, {"enum", "fast"}}}}}};
  struct Case {
    const char* name;
    std::vector<pt::mcp::Tool> tools;
    std::size_t expected;
  } cases[] = {
      {"no tools", {}, 0},
      {"bare tool", {tool("shell", std::nullopt)}, 7 + c("shell:") + 12},
      {"two bare tools", {tool("shell", std::nullopt), tool("edit", std::nullopt)}, 7 + c("shell:") + 7 + c("edit:") + 12},
      {"description loses every trailing dot", {tool("shell", "Runs a command...")},
       7 + c("shell:Runs a command") + 12},
      {"empty properties", {tool("shell", std::nullopt, J{{"properties", J::object()}})}, 7 + c("shell:") + 12},
      {"properties as a string", {tool("shell", std::nullopt, J{{"properties", "path"}})}, 7 + c("shell:") + 12},
      {"properties",
       {tool("read", "Reads.", with_properties)},
       7 + c("read:Reads") + 3 + (3 + c("path:string:The file to read")) + (3 + c("count:integer:")) + (3 + c("odd::")) +
           12},
      {"enumerations",
       {tool("set", std::nullopt, with_enum)},
       7 + c("set:") + 3 + c("mode:string:How") + (3 + c("fast")) + (3 + c("careful")) + (3 + c("level:string:")) + 12},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(counter.count_tokens_for_tools(t.tools), t.expected) << t.name;
  }
}

// The 5 is the one token of "a" plus 4 for the system prompt, and the 7 is one message plus the
// request. The tool total, with its own 12 included, is added once however many messages there
// are.
TEST(ChatTokens, ToolsAreAddedOnceForTheRequest) {
  auto counter = new_counter();
  std::vector<pt::mcp::Tool> tools = {tool("shell", "Runs a command.")};
  auto m = message_of({pt::text_item("Hello, world!")});
  EXPECT_EQ(counter.count_chat_tokens("a", std::span(&m, 1), tools),
            5 + 7 + reference_count("Hello, world!") + counter.count_tokens_for_tools(tools));
  EXPECT_EQ(counter.count_chat_tokens("", {}, tools), 3 + counter.count_tokens_for_tools(tools));
}
