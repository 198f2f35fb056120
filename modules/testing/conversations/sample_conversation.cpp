/*
 * Generates two kinds of conversation and writes conversations as JSON text. sample_conversation
 * repeats one fixed three-message pattern and changes only the number in it, while working_session
 * draws its text, tool calls and results from a Dice that starts from the same state on each call.
 * The text helpers take that Dice by reference and advance it, so the order and number of draws
 * shape the output: a draw added, removed or moved shifts what is generated after it.
 */
#include "testing/conversations/sample_conversation.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-provider-types/message_json.hpp"

namespace zelvo_testing {

using namespace zelvo_provider_types;

// Each pass adds a question, a tool call and its result, and the surplus is cut at the end. With
// count 4, two passes make 6 messages and the resize keeps 4, so the last is the second question;
// count 2 ends on a call without its result. The count must not be negative, as it is cast to an
// unsigned size.
std::vector<Message> sample_conversation(int count) {
  std::vector<Message> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; out.size() < static_cast<std::size_t>(count); ++i) {
    out.push_back(with_text(new_user_message(), "Please look at file number " + std::to_string(i) +
                                                   " and tell me what the function there does, in detail."));
    mcp::CallToolRequestParams params;
    params.name = "developer__shell";
    params.arguments = nlohmann::ordered_json{{"command", "cat src/file_" + std::to_string(i) + ".cpp"}};
    auto a = with_text(new_assistant_message(), "Let me read the file first.");
    a = message_with_content(std::move(a), ToolRequest{"call_" + std::to_string(i), params, std::nullopt, std::nullopt});
    a.metadata.usage = MessageUsage{1200, 80, 1280, 1000, 0, 0.0042, CostSource::Estimated, 950, 300, false};
    out.push_back(std::move(a));
    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{std::string(400, 'x') + " int main() { return 0; }", {}, {}});
    out.push_back(message_with_content(new_user_message(),
                                       ToolResponse{"call_" + std::to_string(i), result, std::nullopt}));
  }
  out.resize(static_cast<std::size_t>(count));
  return out;
}

namespace {

// A small fixed generator, so that every run (and the peer script) reads the same text.
class Dice {
 public:
  // Steps a 64-bit linear congruential generator; the overflow wraps, as unsigned arithmetic does.
  // The shift keeps the top 31 bits, because the low bits of such a generator repeat in short
  // cycles.
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1, so 8 + below(40) is 8 to 47. n must not be zero, as the remainder would be
  // undefined.
  std::size_t below(std::size_t n) { return next() % n; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

constexpr std::array<std::string_view, 48> kWords = {
    "the",      "parser",   "returns",   "a",        "value",    "when",    "each",     "member",
    "is",       "read",     "from",      "text",     "session",  "store",   "writes",   "row",
    "after",    "commit",   "function",  "handles",  "error",    "case",    "without",  "copying",
    "buffer",   "config",   "file",      "loads",    "before",   "start",   "thread",   "pool",
    "runs",     "tests",    "in",        "order",    "cache",    "keeps",   "recent",   "entries",
    "naïve",    "résumé",   "größer",    "déjà-vu",  "→",        "“quoted”", "✓",       "日本語"};

constexpr std::array<std::string_view, 8> kPaths = {
    "src/session/store.cpp",  "src/config/loader.hpp",  "modules/common/text.cpp", "tests/store_test.cpp",
    "scripts/build.sh",       "docs/architecture.md",   "src/agent/turn.cpp",      "include/pelloran/api.h"};

constexpr std::array<std::string_view, 10> kCodeLines = {
    "#include \"session/store.hpp\"",
    "int read_rows(const std::string& path, std::vector<Row>& out) {",
    "\tif (path.empty()) return -1;  // nothing to read",
    "\tauto text = load(path);",
    "\tprintf(\"%s: %d rows\\n\", path.c_str(), count);",
    "\tfor (auto& r : rows) out.push_back(std::move(r));",
    "\treturn static_cast<int>(out.size());",
    "}",
    "// TODO: handle the \"legacy\" layout (see C:\\old\\path)",
    "const char* greeting = \"héllo wörld ✓\";"};

std::string sentence(Dice& dice, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += dice.pick(kWords);
  }
  s += dice.below(4) == 0 ? "?" : ".";
  // Only one byte is raised: "naïve" becomes "Naïve", while "→" keeps its bytes in the default C
  // locale. The cast is needed because toupper is undefined for negative values other than EOF.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string prose(Dice& dice, std::size_t sentences) {
  std::string s;
  for (std::size_t i = 0; i < sentences; ++i) {
    if (i) s += dice.below(5) == 0 ? "\n\n" : " ";
    s += sentence(dice, 6 + dice.below(14));
  }
  return s;
}

// Numbers the lines from 1, with a tab after each number. The tabs, newlines, quotes and
// backslashes all need escaping once the text is written as JSON.
std::string code(Dice& dice, std::size_t lines) {
  std::string s;
  for (std::size_t i = 0; i < lines; ++i) {
    s += std::to_string(i + 1);
    s += '\t';
    s += dice.pick(kCodeLines);
    s += '\n';
  }
  return s;
}

nlohmann::ordered_json tool_arguments(Dice& dice, int turn) {
  // Drawn before the shape is chosen, even though the query shape does not use it; moving it into
  // the cases would shift later draws.
  const std::string path(dice.pick(kPaths));
  switch (dice.below(4)) {
    case 0:
      return {{"command", "grep -rn \"read_rows\" " + path + " | head -" + std::to_string(10 + turn % 40)},
              {"timeout_secs", 30}};
    case 1:
      // Turn 60 gives the range 11 to 90.
      return {{"path", path}, {"view_range", {1 + turn % 50, 80 + turn % 50}}};
    case 2:
      return {{"path", path},
              {"command", "str_replace"},
              {"old_str", code(dice, 2 + dice.below(4))},
              {"new_str", code(dice, 2 + dice.below(5))}};
    default:
      return {{"query", sentence(dice, 4)},
              {"max_results", 20},
              {"include", {"*.cpp", "*.hpp"}},
              {"options", {{"case_sensitive", false}, {"context_lines", 2}, {"score", 0.75}}}};
  }
}

// Replaces the id and creation time the message came with, so neither depends on the run. Serial 7
// gives msg_100007.
Message stamped(Message m, std::int64_t created, int serial) {
  m.created = created;
  m.id = "msg_" + std::to_string(100000 + serial);
  return m;
}

}  // namespace

// Each exchange is three messages: a question, an assistant message with one or two tool calls,
// and one message holding all their results. Time and serial grow by one per message, so the
// question of turn 2 gets serial 6 and id msg_100006. A turn depends only on what was drawn before
// it, so a shorter session equals the start of a longer one.
std::vector<Message> working_session(int exchanges) {
  Dice dice;
  std::vector<Message> out;
  std::int64_t created = 1'750'000'000;
  int serial = 0;
  for (int turn = 0; turn < exchanges; ++turn) {
    out.push_back(stamped(with_text(new_user_message(), prose(dice, 1 + dice.below(3))), created++, serial++));

    auto a = new_assistant_message();
    if (dice.below(3) == 0) {
      a = message_with_content(std::move(a), ThinkingContent{prose(dice, 2 + dice.below(4)),
                                                             "sig_" + std::string(40 + dice.below(40), 'A')});
    }
    a = with_text(std::move(a), prose(dice, 1 + dice.below(2)));
    const std::size_t calls = 1 + dice.below(2);
    std::vector<std::string> ids;
    for (std::size_t c = 0; c < calls; ++c) {
      ids.push_back("toolu_" + std::to_string(turn) + "_" + std::to_string(c));
      mcp::CallToolRequestParams params;
      params.name = dice.below(2) == 0 ? "developer__shell" : "developer__text_editor";
      params.arguments = tool_arguments(dice, turn);
      a = message_with_content(std::move(a), ToolRequest{ids.back(), params, std::nullopt, std::nullopt});
    }
    a.metadata.usage = MessageUsage{static_cast<std::int32_t>(1000 + turn * 37), static_cast<std::int32_t>(60 + dice.below(400)),
                                    static_cast<std::int32_t>(1100 + turn * 37), 900, 0, 0.0042,
                                    CostSource::Estimated, 950 + dice.below(2000), 300, false};
    out.push_back(stamped(std::move(a), created++, serial++));

    auto r = new_user_message();
    for (const auto& id : ids) {
      // About one call in ten fails and skips the draws for its output. It still gets a response
      // under its id, so no request stays unanswered.
      if (dice.below(10) == 0) {
        r = message_with_content(std::move(r), ToolResponse{id, std::unexpected(mcp::ErrorData{-32603, "command failed: exit status 2", std::nullopt}), std::nullopt});
        continue;
      }
      mcp::CallToolResult result;
      result.content.push_back(mcp::TextContent{code(dice, 8 + dice.below(40)), {}, {}});
      if (dice.below(4) == 0) result.content.push_back(mcp::TextContent{prose(dice, 1), {}, {}});
      result.is_error = false;
      r = message_with_content(std::move(r), ToolResponse{id, result, std::nullopt});
    }
    r.metadata.user_visible = false;
    out.push_back(stamped(std::move(r), created++, serial++));
  }
  return out;
}

std::string conversation_text(const std::vector<Message>& messages) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, false);
  w.begin_array();
  for (const auto& m : messages) write_json(w, m);
  w.end_array();
  return out;
}

}  // namespace zelvo_testing
