/*
 * Checks how a model reply that writes tool calls as text is turned into one that carries real
 * tool requests. The first tests call the single steps directly: stripping markers, cleaning text
 * items, adding requests and reading the backend from the environment. The ToolshimAugment tests
 * then run the whole of toolshim_augment through Shim, whose factory records the backend it was
 * given and hands out a FakeInterpreter. Afterwards a test reads that fake to see whether the
 * reply was settled from its text alone or the interpreter had to be asked.
 */
#include "zelvo-provider-types/toolshim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "toolshim_test_support.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/toolshim_readers.hpp"

namespace zelvo_provider_types {
namespace {

using namespace test_support;

using mcp::Json;

Message reply_with(std::vector<std::string> texts) {
  auto m = new_assistant_message();
  for (auto& t : texts) m.content.push_back(text_item(std::move(t)));
  return m;
}

std::vector<std::string> texts_of(const Message& m) {
  std::vector<std::string> out;
  for (const auto& item : m.content)
    if (const auto* t = std::get_if<TextContent>(&item)) out.push_back(t->text);
  return out;
}

// The tool_call of each request is dereferenced without a check, so m must not hold a request that
// lacks a call.
std::vector<mcp::CallToolRequestParams> requests_of(const Message& m) {
  std::vector<mcp::CallToolRequestParams> out;
  for (const auto& item : m.content)
    if (const auto* r = std::get_if<ToolRequest>(&item)) out.push_back(*r->tool_call);
  return out;
}

// Answers with a fixed result and counts how often it was asked.
class FakeInterpreter final : public ToolshimInterpreter {
 public:
  // Takes a list of calls or a std::unexpected error, as both convert to the expected type.
  explicit FakeInterpreter(std::expected<std::vector<mcp::CallToolRequestParams>, ProviderError> answer)
      : answer_(std::move(answer)) {}
  ProviderResult<std::vector<mcp::CallToolRequestParams>> interpret(std::string_view reply_text,
                                                                   const std::vector<mcp::Tool>&) const override {
    ++asked;
    // Copied because reply_text is a view, while tests read last_text after the call has ended.
    last_text = std::string(reply_text);
    co_return answer_;
  }
  // Mutable because interpret is const in the interface yet has to record that it ran.
  mutable int asked = 0;
  mutable std::string last_text;

 private:
  std::expected<std::vector<mcp::CallToolRequestParams>, ProviderError> answer_;
};

struct Shim {
  // By default the interpreter finds no calls; a test that needs another answer replaces this
  // pointer before calling augment.
  std::shared_ptr<FakeInterpreter> interpreter =
      std::make_shared<FakeInterpreter>(std::vector<mcp::CallToolRequestParams>{});
  // One entry per factory call, so its size tells how many interpreters were requested.
  std::vector<ToolshimBackend> built;

  // The factory captures this and is a local, which works because run_async hands back the
  // finished result before augment returns.
  std::expected<Message, ProviderError> augment(Message reply, std::vector<mcp::Tool> tools) {
    auto factory = [this](ToolshimBackend backend) -> std::expected<ToolshimInterpreterPtr, ProviderError> {
      built.push_back(backend);
      return interpreter;
    };
    return zelvo_testing::run_async(toolshim_augment(std::move(reply), std::move(tools), factory));
  }
};


// A section vanishes with its contents, even when its end marker is missing, and leaves no space:
// "a", section, "c" gives "ac". A marker outside a section turns into one space each, so two end
// markers between "a" and "b" leave two spaces. The ends are trimmed last, which is why a lone
// section end before "tail" leaves no trace.
TEST(ToolshimStripTextMarkers, SectionsGoMarkersBecomeSpaces) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Let me check." + std::string(kToolCallsSectionBegin) + marker_call("x", "{}") + std::string(kToolCallsSectionEnd),
       "Let me check."},
      {"a" + std::string(kToolCallsSectionBegin) + "b" + std::string(kToolCallsSectionEnd) + "c" +
           std::string(kToolCallsSectionBegin) + "unfinished",
       "ac"},
      {"  " + marker_call("shell", R"({"a":1})") + "  ", R"(shell {"a":1})"},
      {"a" + std::string(kToolCallEnd) + std::string(kToolCallEnd) + "b", "a  b"},
      {std::string(kToolCallsSectionEnd) + "tail", "tail"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolshim_strip_text_markers(c.in), c.out) << c.in;
}

TEST(ToolshimCleaning, WhichTextItemsAreTouched) {
  const std::string json_call = R"({"name": "shell", "arguments": {}})";
  // clean: a marker-only item is stripped and kept when text remains; hint items are emptied.
  auto cleaned = toolshim_clean_tool_text(
      reply_with({"keep", "x" + std::string(kToolCallEnd) + "y", "Using Tool: shell", json_call, "  "}));
  // "keep" is untouched and the end marker in the second item becomes a space. The hint matches in
  // any letter case and the JSON call counts as a hint too, so both are emptied and then removed
  // together with the blank last item.
  EXPECT_EQ(texts_of(cleaned), (std::vector<std::string>{"keep", "x y"}));
  // nothing qualifies: blank items stay
  EXPECT_EQ(texts_of(toolshim_clean_tool_text(reply_with({"a", " "}))), (std::vector<std::string>{"a", " "}));

  // drop: hint items emptied, markers kept, every blank item removed
  auto dropped = toolshim_drop_tool_call_text(
      reply_with({"USING TOOL: x", R"({"Name": "a", "arguments": {}})", std::string(kToolCallEnd), " "}));
  // The key "Name" with a capital is not taken for a JSON call, so that item survives, whereas the
  // "USING TOOL:" hint is recognised despite its capitals.
  EXPECT_EQ(texts_of(dropped),
            (std::vector<std::string>{R"({"Name": "a", "arguments": {}})", std::string(kToolCallEnd)}));

  // The first item is nothing but a marker, so it turns blank and is removed rather than kept as
  // an empty text.
  auto stripped = toolshim_strip_markers(reply_with({std::string(kToolCallBegin), "a" + std::string(kToolCallEnd)}));
  EXPECT_EQ(texts_of(stripped), (std::vector<std::string>{"a"}));
}

TEST(ToolshimAddToolRequests, FreshIdsAndNoopSkipped) {
  auto m = toolshim_add_tool_requests(new_assistant_message(),
                                      {call("a", Json::object()), call("noop", Json::object()), call("b", Json{{"x", 1}})});
  // Stops the test here on a wrong count, since the index 1 used at the end needs two requests.
  ASSERT_EQ(m.content.size(), 2u);
  std::set<std::string> ids;
  for (const auto& item : m.content) {
    // std::get throws on any other kind of content, which fails the test.
    const auto& r = std::get<ToolRequest>(item);
    EXPECT_EQ(r.id.size(), 36u);
    EXPECT_EQ(r.id, zelvo_common::ascii_lower(r.id));
    EXPECT_FALSE(r.metadata.has_value());
    EXPECT_FALSE(r.meta.has_value());
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 2u);
  // The skipped noop leaves no gap: "b" follows "a" directly, with its arguments intact.
  EXPECT_EQ(requests_of(m)[1], call("b", Json{{"x", 1}}));
}

// Values are trimmed and lower-cased before they are compared, so " LLAMA_CPP" selects Local. An
// unset or empty variable falls back to Ollama.
TEST(ToolshimBackend, ReadFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::optional<ToolshimBackend> backend;
  } cases[] = {
      {std::nullopt, ToolshimBackend::Ollama}, {"", ToolshimBackend::Ollama},      {" Ollama ", ToolshimBackend::Ollama},
      {" LOCAL ", ToolshimBackend::Local},     {"llama.cpp", ToolshimBackend::Local}, {" LLAMA_CPP", ToolshimBackend::Local},
      {"vllm", std::nullopt},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so no case sees the value of the one before.
    platform::ScopedEnv env("ZELVO_TOOLSHIM_BACKEND", c.value);
    const auto backend = toolshim_backend();
    EXPECT_EQ(backend.has_value(), c.backend.has_value()) << c.value.value_or("<unset>");
    if (backend && c.backend) {
      EXPECT_EQ(*backend, *c.backend);
    }
  }
  // The message quotes the normalised value, 'vllm', not the text as it was set.
  platform::ScopedEnv env("ZELVO_TOOLSHIM_BACKEND", " VLLM ");
  EXPECT_EQ(toolshim_backend().error().to_string(),
            "Request failed: Invalid ZELVO_TOOLSHIM_BACKEND value 'vllm'. Expected one of: ollama, local, llama.cpp");
}

// GoogleTest builds a new fixture for each test, so the counters start at zero. backend_ unsets
// the variable first, which keeps a value from the surrounding shell from changing the expected
// Ollama default.
class ToolshimAugment : public ::testing::Test {
 protected:
  platform::ScopedEnv backend_{"ZELVO_TOOLSHIM_BACKEND", std::nullopt};
  Shim shim;
  std::vector<mcp::Tool> shell = tools_named({"developer__shell"});
};

// The written name "functions.developer__shell:0" loses its prefix and its ":0" suffix to match
// the offered tool. The interpreter is built but not asked, since the markers already gave a call.
TEST_F(ToolshimAugment, MarkerSectionBecomesARequest) {
  const auto text = "Let me check." + std::string(kToolCallsSectionBegin) +
                    marker_call("functions.developer__shell:0", R"({"command": "ls"})") +
                    std::string(kToolCallsSectionEnd);
  auto out = shim.augment(reply_with({text}), shell);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(texts_of(*out), (std::vector<std::string>{"Let me check."}));
  EXPECT_EQ(requests_of(*out), (std::vector{call("developer__shell", Json{{"command", "ls"}})}));
  EXPECT_EQ(shim.interpreter->asked, 0);
  EXPECT_EQ(shim.built, (std::vector{ToolshimBackend::Ollama}));
}

// Without a section around it, the call is added as a request while its name and arguments also
// stay as text, with spaces where the markers were.
TEST_F(ToolshimAugment, MarkerCallOutsideASectionKeepsItsText) {
  auto out = shim.augment(reply_with({marker_call("developer__shell", R"({"command": "ls"})")}), shell);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(texts_of(*out), (std::vector<std::string>{R"(developer__shell {"command": "ls"})"}));
  EXPECT_EQ(requests_of(*out).size(), 1u);
}

TEST_F(ToolshimAugment, MissingCodeToolAddsNoCall) {
  // The second call names execute_code, which is not among the offered tools, and then the valid
  // developer__shell call beside it is not added either. The raw string needs the delimiter j
  // because its content contains a parenthesis followed by a quote, which would end a plain one.
  const auto text = marker_call("developer__shell", R"({"command": "ls"})") +
                    marker_call("execute_code", R"j({"code": "Developer.shell({command: 'a'}); Developer.shell({command: 'b'})"})j");
  auto out = shim.augment(reply_with({"before" + text}), shell);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(requests_of(*out).empty());
  EXPECT_EQ(texts_of(*out).size(), 1u);
  EXPECT_EQ(texts_of(*out)[0].find(kToolCallBegin), std::string::npos);
  EXPECT_EQ(shim.interpreter->asked, 0);
}

// The short name "shell" resolves to the offered developer__shell. The item holding the JSON goes
// as a whole, including the prose around it, while the separate "Sure." stays.
TEST_F(ToolshimAugment, JsonCallDropsItsTextItemOnly) {
  auto out = shim.augment(reply_with({"Sure.", R"(I will run {"name": "shell", "arguments": {"command": "ls"}} now.)"}),
                          shell);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(texts_of(*out), (std::vector<std::string>{"Sure."}));
  EXPECT_EQ(requests_of(*out), (std::vector{call("developer__shell", Json{{"command", "ls"}})}));
}

TEST_F(ToolshimAugment, NothingToDoWithoutToolsOrText) {
  const std::string marked = marker_call("developer__shell", "{}");
  // With no tools offered even a well-formed marker call comes back unchanged, markers included.
  EXPECT_EQ(*shim.augment(reply_with({marked}), {}), reply_with({marked}));
  EXPECT_EQ(*shim.augment(reply_with({"  ", "\n"}), shell), reply_with({"  ", "\n"}));
  EXPECT_EQ(*shim.augment(new_assistant_message(), shell), new_assistant_message());
  EXPECT_EQ(shim.interpreter->asked, 0);
  // the interpreter is built for every reply all the same
  EXPECT_EQ(shim.built.size(), 3u);
}

// A reply that already carries a request gains no second one from its text, though the hint line
// is still removed.
TEST_F(ToolshimAugment, ExistingRequestIsCleanedWithoutTheInterpreter) {
  auto reply = reply_with({"Using tool: shell", "prose"});
  reply.content.emplace_back(ToolRequest{"t1", call("developer__shell", Json::object()), std::nullopt, std::nullopt});
  auto out = shim.augment(reply, shell);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(texts_of(*out), (std::vector<std::string>{"prose"}));
  EXPECT_EQ(requests_of(*out).size(), 1u);
  EXPECT_EQ(shim.interpreter->asked, 0);
}

TEST_F(ToolshimAugment, InterpreterAnswers) {
  shim.interpreter = std::make_shared<FakeInterpreter>(
      std::vector{call("developer__shell", Json{{"command", "pwd"}}), call("noop", Json::object())});
  auto out = shim.augment(reply_with({"I should look at the folder.", "Using tool: something"}), shell);
  ASSERT_TRUE(out.has_value());
  // The interpreter gets all text items joined by a newline, with the hint line still in it;
  // cleaning comes later.
  EXPECT_EQ(shim.interpreter->last_text, "I should look at the folder.\nUsing tool: something");
  EXPECT_EQ(texts_of(*out), (std::vector<std::string>{"I should look at the folder."}));
  // The noop in the answer is dropped, so one request remains of the two calls.
  EXPECT_EQ(requests_of(*out), (std::vector{call("developer__shell", Json{{"command", "pwd"}})}));

  // An answer of noop alone means that no tool is wanted, and the reply must come back equal to
  // what went in.
  shim.interpreter = std::make_shared<FakeInterpreter>(std::vector{call("noop", Json::object())});
  out = shim.augment(reply_with({"just prose"}), shell);
  EXPECT_EQ(*out, reply_with({"just prose"}));
}

TEST_F(ToolshimAugment, FailuresAreReturned) {
  shim.interpreter = std::make_shared<FakeInterpreter>(std::unexpected(ProviderError::network_error("unreachable")));
  auto out = shim.augment(reply_with({"prose"}), shell);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ProviderError::network_error("unreachable"));

  // Overrides the unset variable of the fixture. The bad value is reported before the factory
  // runs, so built does not grow, and the empty tool list does not hide the error.
  platform::ScopedEnv env("ZELVO_TOOLSHIM_BACKEND", "vllm");
  const auto built = shim.built.size();
  out = shim.augment(reply_with({"prose"}), {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ProviderErrorKind::RequestFailed);
  EXPECT_EQ(shim.built.size(), built);

  auto refusing = [](ToolshimBackend) -> std::expected<ToolshimInterpreterPtr, ProviderError> {
    return std::unexpected(ProviderError::request_failed("no interpreter"));
  };
  // A valid backend is needed here, or the environment error would come back before the refusing
  // factory is reached.
  platform::ScopedEnv local("ZELVO_TOOLSHIM_BACKEND", "local");
  // Calls toolshim_augment directly because the factory inside Shim cannot fail.
  auto refused = zelvo_testing::run_async(toolshim_augment(reply_with({"prose"}), {}, refusing));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Request failed: no interpreter");
}

}  // namespace
}  // namespace zelvo_provider_types
