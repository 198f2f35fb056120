/*
 * Checks the repair of a conversation, the quick test that it needs none, and the scan that finds
 * prefixes which can be kept. Helpers build short messages, and `shape` prints a list compactly so
 * that tables can hold expected results as text. The first tests give `fix_conversation` a few
 * faults at a time and compare both the messages and the notes it returns. The later ones use
 * generated conversations to hold the quick answers against the full repair, which is followed
 * there by a forced merge of neighbours.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo-provider-types/message_json.hpp"

using namespace zelvo_provider_types;
using Notes = std::vector<std::string>;

namespace {

Message user(std::string text) { return with_text(new_user_message(), text); }
Message assistant(std::string text) { return with_text(new_assistant_message(), text); }

// The id is what ties a request to its response; the tool name is the same throughout, so tests
// vary the id alone.
MessageContent request(std::string id) {
  mcp::CallToolRequestParams p;
  p.name = "shell";
  return ToolRequest{std::move(id), p, std::nullopt, std::nullopt};
}

// The default content is one non-empty text, which keeps the rule for empty tool results out of
// the way; a test that wants that rule passes `{}`.
MessageContent response(std::string id, std::vector<mcp::Content> content = {mcp::TextContent{"ok", {}, {}}}) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return ToolResponse{std::move(id), r, std::nullopt};
}

// Appends after whatever the message already holds, so `with(user("q"), ...)` keeps the text "q"
// as the first item.
Message with(Message m, std::vector<MessageContent> items) {
  for (auto& i : items) m = message_with_content(std::move(m), std::move(i));
  return m;
}

Message hidden(Message m) {
  // Only the agent's flag is cleared; the user can still see the message.
  m.metadata.agent_visible = false;
  return m;
}

// A readable summary: role letter and item tags/texts, for comparing conversations.
std::string shape(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.role == Role::User ? "U[" : "A[";
    for (const auto& c : m.content) {
      if (const auto* t = std::get_if<TextContent>(&c)) {
        out += "'" + t->text + "'";
      } else if (const auto* r = std::get_if<ToolRequest>(&c)) {
        out += "req:" + r->id;
      } else if (const auto* r = std::get_if<ToolResponse>(&c)) {
        out += "resp:" + r->id;
      } else {
        // Other kinds show their tag alone, so a shape cannot tell two thinking blocks apart by
        // text or signature.
        out += std::string(content_type_tag(c));
      }
      out += ' ';
    }
    // Each item leaves a space behind it. A message without items has none, and popping there
    // would eat the opening bracket.
    if (!m.content.empty()) out.pop_back();
    out += "] ";
  }
  // An empty list leaves an empty string, on which `pop_back` is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(FixConversation, ValidConversationIsUnchanged) {
  std::vector<Message> in = {user("hi"), with(new_assistant_message(), {request("a")}), with(new_user_message(), {response("a")})};
  in.push_back(assistant("done"));
  in.push_back(user("thanks"));
  auto out = fix_conversation(in);
  // Whole messages are compared rather than shapes, so a change in metadata would fail too.
  EXPECT_EQ(out.messages, in);
  EXPECT_TRUE(out.notes.empty());
}

TEST(FixConversation, Cases) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::string shape;
    // Compared in order, so a row also fixes the sequence in which the repairs report themselves.
    Notes notes;
  };
  std::vector<Case> cases;
  // One repair causes the next: without response 'b' its message is empty, and once that is gone
  // "a1" and "a2" stand side by side and merge.
  cases.push_back({"orphan response removes its message, then neighbours merge",
                   {user("q"), assistant("a1"), with(new_user_message(), {response("b")}), assistant("a2"), user("z")},
                   "U['q'] A['a1' 'a2'] U['z']",
                   {"Removed orphaned tool response 'b'", "Removed empty message", "Merged consecutive assistant messages"}});
  // Only the request goes; the text "x" keeps the assistant message alive.
  cases.push_back({"unanswered request",
                   {user("q"), with(assistant("x"), {request("c")}), user("z")},
                   "U['q'] A['x'] U['z']",
                   {"Removed orphaned tool request 'c'"}});
  // A matching id is not enough, as the request has to come first. The notes show both orphans
  // dropped before either emptied message is removed.
  cases.push_back({"response before its request orphans both",
                   {with(new_user_message(), {response("d")}), with(new_assistant_message(), {request("d")}), user("z")},
                   "U['z']",
                   {"Removed orphaned tool response 'd'", "Removed orphaned tool request 'd'", "Removed empty message",
                    "Removed empty message"}});
  // The texts join without a separator into "Hello world " and only then lose the space at the
  // end. Trimming each item first would also lose the space between the words.
  cases.push_back({"assistant text merged then trimmed",
                   {user("q"), with(new_assistant_message(), {text_item("Hello "), text_item("world ")}), user("z")},
                   "U['q'] A['Hello world'] U['z']",
                   {"Merged text content", "Trimmed trailing whitespace from assistant message"}});
  // Both spaces survive and no note is written, so the text rules of the row above apply to the
  // assistant's side only.
  cases.push_back({"user text is neither merged nor trimmed",
                   {with(new_user_message(), {text_item("a "), text_item("b ")})},
                   "U['a ' 'b ']",
                   {}});
  cases.push_back({"leading assistant", {assistant("x"), user("y")}, "U['y']", {"Removed leading assistant message"}});
  cases.push_back({"trailing assistant", {user("y"), assistant("x")}, "U['y']", {"Removed trailing assistant message"}});
  // The first response uses up request 'e', which leaves nothing for the second to answer. The
  // remaining response and "z" are both user messages, yet they are not merged.
  cases.push_back({"second response to one request is an orphan; tool and user kinds stay apart",
                   {user("q"), with(new_assistant_message(), {request("e")}),
                    with(new_user_message(), {response("e"), response("e")}), user("z")},
                   "U['q'] A[req:e] U[resp:e] U['z']",
                   {"Removed orphaned tool response 'e'"}});
  // Items are judged by the role of their message: requests, confirmations and thinking leave the
  // user's, a response leaves the assistant's, and the plain texts stay.
  cases.push_back({"misplaced items",
                   {with(user("q"), {request("f"), ToolConfirmationRequest{"g", "t", nlohmann::ordered_json::object(), {}},
                                     ThinkingContent{"t", "s"}, RedactedThinkingContent{"r"}}),
                    with(assistant("a"), {response("h")}), user("z")},
                   "U['q'] A['a'] U['z']",
                   {"Removed tool request 'f' from user message", "Removed tool confirmation request 'g' from user message",
                    "Removed thinking content from user message", "Removed thinking content from user message",
                    "Removed tool response 'h' from assistant message"}});
  // The last three bytes are the UTF-8 form of the ideographic space U+3000, so trimming must know
  // more than ASCII. The text becomes empty, its message goes, and the two user messages around it
  // merge into one with two items.
  cases.push_back({"only whitespace assistant message disappears",
                   {user("q"), assistant("  \n\xE3\x80\x80"), user("z")},
                   "U['q' 'z']",
                   {"Trimmed trailing whitespace from assistant message", "Removed empty message",
                    "Merged consecutive user messages"}});
  for (auto& c : cases) {
    auto out = fix_conversation(c.in);
    EXPECT_EQ(shape(out.messages), c.shape) << c.name;
    EXPECT_EQ(out.notes, c.notes) << c.name;
  }
}

TEST(FixConversation, EmptyToolResultsGetAPlaceholder) {
  // Audio alone counts as an empty result, although the content list has an item.
  mcp::CallToolResult audio_only;
  audio_only.content.push_back(mcp::AudioContent{"AAAA", "audio/wav", {}, {}});
  // A resource whose text is the empty string counts as empty as well.
  mcp::CallToolResult empty_resource;
  empty_resource.content.push_back(mcp::EmbeddedResource{{"file:///a", std::nullopt, "", std::nullopt, {}}, {}, {}});
  // An image counts as content, so this result must come back with its single item and no
  // placeholder.
  mcp::CallToolResult with_image;
  with_image.content.push_back(mcp::ImageContent{"AAAA", "image/png", {}, {}});
  std::vector<Message> in = {
      user("q"),
      with(new_assistant_message(), {request("a"), request("b"), request("c"), request("d")}),
      with(new_user_message(), {ToolResponse{"a", audio_only, {}}, ToolResponse{"b", empty_resource, {}},
                                ToolResponse{"c", with_image, {}},
                                ToolResponse{"d", ToolResult<mcp::CallToolResult>(std::unexpect, mcp::ErrorData{1, "", {}}), {}}}),
  };
  // Requests 'a' to 'd' are all answered and the list ends with a user message, so no other repair
  // moves the indexes used below.
  auto out = fix_conversation(in);
  EXPECT_EQ(out.notes, (Notes{"Added placeholder to empty tool result 'a'", "Added placeholder to empty tool result 'b'"}));
  const auto& items = out.messages[2].content;
  const auto& a = std::get<ToolResponse>(items[0]).tool_result->content;
  // Stops the test before `a[1]` is read from a list that is too short. The size of 2 also shows
  // that the placeholder is added behind the audio, not put in its place.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(std::get<mcp::TextContent>(a[1]).text, "(empty result)");
  EXPECT_EQ(std::get<ToolResponse>(items[2]).tool_result->content.size(), 1u);
  // A failed call stays a failure even with an empty message; the placeholder is for successful
  // results.
  EXPECT_FALSE(std::get<ToolResponse>(items[3]).tool_result.has_value());
}

TEST(FixConversation, MergeRespectsVisibilityAndAudience) {
  Message u2 = user("b");
  // This differing flag is all that keeps the two user messages from merging.
  u2.metadata.user_visible = false;
  auto out = fix_conversation({user("a"), u2});
  EXPECT_EQ(out.messages.size(), 2u);
  EXPECT_TRUE(out.notes.empty());

  // An audience keeps a text apart from its neighbour, while a priority alone does not: "a" and
  // "y" join to "ay", and "x", meant for the user, stays its own item.
  TextContent to_user{"x", std::nullopt, mcp::Annotations{std::vector{Role::User}, std::nullopt, std::nullopt}};
  TextContent plain_with_priority{"y", std::nullopt, mcp::Annotations{std::nullopt, 1.0, std::nullopt}};
  auto merged = fix_conversation({user("q"), with(new_assistant_message(), {text_item("a"), plain_with_priority, to_user}), user("z")});
  EXPECT_EQ(shape(merged.messages), "U['q'] A['ay' 'x'] U['z']");
}

TEST(FixConversation, DuplicateSignedThinkingAcrossMessages) {
  std::vector<Message> in = {
      user("q"),
      with(new_assistant_message(), {ThinkingContent{"t", "sig"}, ThinkingContent{"u", ""}, request("a")}),
      with(new_user_message(), {response("a")}),
      with(new_assistant_message(), {ThinkingContent{"t", "sig"}, ThinkingContent{"u", ""}, RedactedThinkingContent{"r"},
                                     RedactedThinkingContent{"r"}, text_item("done")}),
      user("z"),
  };
  auto out = fix_conversation(in);
  // The first reply keeps both its thinking blocks. The second repeats them and is left with one
  // thinking block and one of its two equal redacted blocks, while the notes hold a single entry.
  EXPECT_EQ(shape(out.messages), "U['q'] A[thinking thinking req:a] U[resp:a] A[thinking redactedThinking 'done'] U['z']");
  EXPECT_EQ(out.notes, (Notes{"Removed duplicate signed thinking block"}));
}

TEST(FixConversation, HiddenMessagesKeepTheirPlace) {
  // "lead" is not first in the list, yet it counts as leading because hidden messages are passed
  // over; in the same way "tail" is trailing. Hidden "h" is not merged with "q", although both are
  // user messages.
  std::vector<Message> in = {hidden(assistant("note")), assistant("lead"), user("q"), hidden(user("h")), assistant("tail")};
  auto out = fix_conversation(in);
  EXPECT_EQ(shape(out.messages), "A['note'] U['q'] U['h']");
  EXPECT_EQ(out.messages[0], in[0]);
  EXPECT_EQ(out.messages[2], in[3]);
  EXPECT_EQ(out.notes, (Notes{"Removed leading assistant message", "Removed trailing assistant message"}));
}

TEST(FixConversation, EmptyInputGetsPlaceholderAfterHiddenMessages) {
  // A list of hidden messages only is as good as empty for the agent, so both inputs need the
  // placeholder.
  for (auto in : {std::vector<Message>{}, std::vector<Message>{hidden(user("a")), hidden(assistant("b"))}}) {
    auto out = fix_conversation(in);
    ASSERT_EQ(out.messages.size(), in.size() + 1);
    const auto& last = out.messages.back();
    EXPECT_EQ(last.role, Role::User);
    EXPECT_EQ(concat_text(last), "Hello");
    EXPECT_TRUE(last.metadata.agent_visible);
    EXPECT_EQ(out.notes, (Notes{"Added placeholder user message to empty conversation"}));
  }
}

// A long run of user messages becomes one message. Each merge looks at the message merged into
// once, not at everything merged into it so far: a repair that did would look at items three
// billion times here and miss the bound below by ten times or more.
TEST(FixConversation, LongRunsMergeWithoutRescanning) {
  // Adding item n after looking at all earlier ones would cost about 80,000² / 2 looks, or 3.2
  // billion.
  constexpr int kRun = 80'000;
  std::vector<Message> messages;
  for (int i = 0; i < kRun; ++i) messages.push_back(user("part " + std::to_string(i)));
  messages.push_back(assistant("done"));
  messages.push_back(user("thanks"));

  // The clock starts once the input is built, and the list is moved in, so neither building nor
  // copying it counts towards the time.
  const auto start = std::chrono::steady_clock::now();
  auto fixed = fix_conversation(std::move(messages));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(fixed.messages.size(), 3u);
  EXPECT_EQ(fixed.messages[0].content.size(), static_cast<std::size_t>(kRun));
  // Each merge takes away one message and writes one note, so 80,000 messages become one in 79,999
  // merges.
  EXPECT_EQ(std::count(fixed.notes.begin(), fixed.notes.end(), "Merged consecutive user messages"), kRun - 1);
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

namespace {

// Conversations near the well-formed: exchanges of a user text, an assistant reply with or
// without calls and the user's answers, then up to three changes of the kinds the repair looks
// for. Small, so that every rule is met often; a fixed seed, so that a failure repeats.
class NearlyRepairedConversations {
 public:
  // Builds one to three exchanges and then applies up to three changes. An exchange without calls
  // ends with the assistant's reply, so a list can need repair even with no change at all, since a
  // trailing assistant message is removed.
  std::vector<Message> next() {
    std::vector<Message> out;
    const int exchanges = 1 + below(3);
    for (int e = 0; e < exchanges; ++e) {
      out.push_back(user("question " + std::to_string(e)));
      auto reply = assistant("answer");
      std::vector<std::string> calls;
      // Text and signature are the same in each exchange, so two signed blocks in one conversation
      // are already duplicates.
      if (below(3) == 0) reply = with(std::move(reply), {ThinkingContent{"because", below(2) ? "sig" : ""}});
      for (int c = below(3); c > 0; --c) {
        // Ids from a small pool, so that a reply now and then makes one call twice.
        calls.push_back("call" + std::to_string(below(3)));
        reply = with(std::move(reply), {request(calls.back())});
      }
      out.push_back(std::move(reply));
      if (!calls.empty()) {
        Message answers = new_user_message();
        // One response per call, in the order of the calls; an id called twice is therefore
        // answered twice.
        for (const auto& id : calls) answers = with(std::move(answers), {response(id)});
        out.push_back(std::move(answers));
      }
    }
    for (int changes = below(4); changes > 0; --changes) change(out);
    return out;
  }

 private:
  // Gives a number from 0 to n - 1 and moves the state on, wrapping modulo 2^64. The upper bits
  // are used because the low bits of such a generator repeat after short cycles. `n` must be
  // positive, as 0 would divide by zero.
  int below(int n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((state_ >> 33) % static_cast<std::uint64_t>(n));
  }

  // Needs a list that is not empty, because the position is drawn with `below(size)`. Each change
  // leaves at least one message, so calls can follow one another; erasing the last one puts "only"
  // in its place.
  void change(std::vector<Message>& v) {
    auto& m = v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
    switch (below(15)) {
      case 0: m.metadata.agent_visible = false; break;
      case 1: m.content.clear(); break;
      case 2: m = with(std::move(m), {text_item("trailing ")}); break;
      case 3: m = with(std::move(m), {text_item("more")}); break;
      // `next` itself hands out call0 to call2, so call3 comes only from changes and tends to lack
      // its partner.
      case 4: m = with(std::move(m), {request("call" + std::to_string(below(4)))}); break;
      case 5: m = with(std::move(m), {response("call" + std::to_string(below(4)))}); break;
      case 6: m = with(std::move(m), {response("call0", {})}); break;
      case 7: m = with(std::move(m), {ThinkingContent{"because", "sig"}}); break;
      case 8: m = with(std::move(m), {RedactedThinkingContent{"r"}}); break;
      case 9: m = with(std::move(m), {ToolConfirmationRequest{"k", "shell", nlohmann::ordered_json::object(), {}}}); break;
      case 10: m = with(std::move(m), {ErrorContent{MessageErrorKind::Other, "broke"}}); break;
      case 11: m.metadata.user_visible = !m.metadata.user_visible; break;
      // Growing or erasing the list can leave `m` dangling, so this case and the next do not touch
      // `m` afterwards.
      case 12: v.push_back(below(2) ? user("late") : assistant("late")); break;
      case 13: v.erase(v.begin()); if (v.empty()) v.push_back(user("only")); break;
      default: m.metadata.turn_context = !m.metadata.turn_context; break;
    }
  }

  // Each object starts from the same state, so the two tests that draw 20,000 conversations walk
  // through the same ones.
  std::uint64_t state_ = 0x5eed;
};

}  // namespace

// The check says yes only where the repair and the forced merge give every message back as it
// is, and it says yes often enough here that the comparison means something.
TEST(NeedsNoRepair, SaysYesOnlyWhereTheRepairChangesNothing) {
  NearlyRepairedConversations conversations;
  int ready = 0;
  int changed = 0;
  for (int i = 0; i < 20'000; ++i) {
    const auto in = conversations.next();
    const auto fixed = fix_conversation(in);
    // The repair alone keeps neighbours of one role apart when their visibility differs, and the
    // forced merge joins them. Only a list that passes both steps unaltered counts as unchanged.
    const bool unchanged = fixed.messages == in && merge_consecutive_messages(fixed.messages, true) == in;
    // Fed in two parts, cut anywhere, the scanner says what the one scan says.
    const auto whole_scan = scan_for_repair(in);
    // Runs from 0 to the full size, so that an empty first part and an empty second part both
    // occur.
    const std::size_t cut = static_cast<std::size_t>(i) % (in.size() + 1);
    RepairScanner parts;
    parts.feed(std::span<const Message>(in).first(cut));
    parts.feed(std::span<const Message>(in).subspan(cut));
    ASSERT_EQ(parts.result().whole, whole_scan.whole) << shape(in) << " cut at " << cut;
    ASSERT_EQ(parts.result().prefixes, whole_scan.prefixes) << shape(in) << " cut at " << cut;
    if (needs_no_repair(in)) {
      ++ready;
      ASSERT_TRUE(unchanged) << shape(in) << " became " << shape(fixed.messages);
      EXPECT_TRUE(fixed.notes.empty()) << shape(in);
    } else if (!unchanged) {
      // A no for a conversation that the repair leaves alone is allowed and counted nowhere: the
      // check may be too strict, but never too lenient.
      ++changed;
    }
  }
  EXPECT_GT(ready, 2'000);
  EXPECT_GT(changed, 2'000);
}

// A scan's prefix followed by the rest repaired on its own is the whole conversation repaired,
// whenever the two join; and they join often enough here for the comparison to mean something.
TEST(NeedsNoRepair, APrefixAndTheRestRepairedOnTheirOwnAreTheWholeRepaired) {
  NearlyRepairedConversations conversations;
  // What may come after the scanned messages: nothing, a message of either role, a pair, or an
  // answer whose call may lie inside the prefix.
  const std::vector<std::vector<Message>> extras = {
      {}, {user("context")}, {assistant("late")}, {user("a"), assistant("b")}, {with(new_user_message(), {response("call1")})}};
  int joined = 0;
  for (int i = 0; i < 20'000; ++i) {
    auto in = conversations.next();
    // The prefixes are compared on visible messages only, so those hidden by a random change are
    // taken out before the scan.
    std::erase_if(in, [](const Message& m) { return !m.metadata.agent_visible; });
    const auto& extra = extras[static_cast<std::size_t>(i) % extras.size()];
    std::vector<Message> whole = in;
    whole.insert(whole.end(), extra.begin(), extra.end());
    // The reference result repairs everything in one go, with the same forced merge that the rest
    // gets below.
    const auto expected = merge_consecutive_messages(fix_conversation(whole).messages, true);
    for (const auto prefix : scan_for_repair(in).prefixes) {
      // A length of 0 stands for no prefix and ends the search, so `head` always has at least one
      // message.
      if (prefix == 0) break;
      const std::span<const Message> head(in.data(), prefix);
      const auto after = std::span<const Message>(in).subspan(prefix);
      std::vector<Message> rest(after.begin(), after.end());
      rest.insert(rest.end(), extra.begin(), extra.end());
      // Plain `fix_conversation` would drop an assistant message at the start of the rest, though
      // in the whole conversation the prefix stands before it.
      rest = merge_consecutive_messages(fix_conversation_after_prefix(std::move(rest)).messages, true);
      // A no means only that the shortcut cannot be used here, so nothing is compared. The bound
      // on `joined` keeps the test from passing by skipping everything.
      if (!joins_repaired_prefix(head, after, extra, rest)) continue;
      ++joined;
      std::vector<Message> got(head.begin(), head.end());
      got.insert(got.end(), rest.begin(), rest.end());
      ASSERT_EQ(got, expected) << shape(whole) << " as " << shape(got);
    }
  }
  EXPECT_GT(joined, 2'000);
}

TEST(NeedsNoRepair, EachRuleOfTheRepairIsSeen) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    bool ready;
  };
  // Thinking text and signature are fixed while the id varies, so using this twice in one
  // conversation makes a repeated signed block and nothing else wrong.
  auto signed_reply = [](std::string id) { return with(new_assistant_message(), {ThinkingContent{"t", "sig"}, request(id)}); };
  auto answer = [](std::string id) { return with(new_user_message(), {response(id)}); };
  auto images = with(new_user_message(), {ImageContent{"data", "image/png", {}, {}}, text_item("see")});
  // Each refused row breaks a rule in an otherwise short, ordinary conversation. Answers may come
  // in another order than their calls, but a call id used twice is refused even when both uses are
  // answered.
  const std::vector<Case> cases = {
      {"a plain exchange", {user("q"), assistant("a"), user("z")}, true},
      {"calls answered in order", {user("q"), with(assistant("x"), {request("a"), request("b")}), with(new_user_message(), {response("b"), response("a")}), user("z")}, true},
      {"a user's image and text", {images, assistant("a"), user("z")}, true},
      {"no messages", {}, false},
      {"leading assistant", {assistant("a"), user("z")}, false},
      {"trailing assistant", {user("q"), assistant("a")}, false},
      {"two user messages", {user("q"), user("r")}, false},
      {"a tool answer then a user text is fine", {user("q"), with(assistant("x"), {request("a")}), answer("a"), user("z")}, true},
      {"hidden message", {user("q"), hidden(assistant("a")), user("z")}, false},
      {"empty text only", {user("q"), assistant(""), user("z")}, false},
      {"trailing white space", {user("q"), assistant("a \n"), user("z")}, false},
      {"trailing ideographic space", {user("q"), assistant("a\xE3\x80\x80"), user("z")}, false},
      {"two texts in a row", {user("q"), with(assistant("a"), {text_item("b")}), user("z")}, false},
      {"unanswered call", {user("q"), with(assistant("x"), {request("a")}), user("z")}, false},
      {"answer without call", {user("q"), assistant("x"), answer("a")}, false},
      {"second answer", {user("q"), with(assistant("x"), {request("a")}), with(new_user_message(), {response("a"), response("a")})}, false},
      {"call made twice", {user("q"), with(assistant("x"), {request("a"), request("a")}), answer("a")}, false},
      {"call made and answered twice", {user("q"), with(assistant("x"), {request("a"), request("a")}), with(new_user_message(), {response("a"), response("a")})}, false},
      {"empty tool result", {user("q"), with(assistant("x"), {request("a")}), with(new_user_message(), {response("a", {})})}, false},
      {"request in a user message", {with(user("q"), {request("a")}), assistant("x"), answer("a")}, false},
      {"thinking in a user message", {with(user("q"), {ThinkingContent{"t", ""}}), assistant("x"), user("z")}, false},
      {"repeated signed thinking", {user("q"), signed_reply("a"), answer("a"), signed_reply("b"), answer("b")}, false},
      {"signed thinking once each", {user("q"), signed_reply("a"), answer("a"), with(new_assistant_message(), {ThinkingContent{"u", "sig"}, request("b")}), answer("b")}, true},
      {"confirmation request for the user", {with(user("q"), {ToolConfirmationRequest{"k", "t", nlohmann::ordered_json::object(), {}}}), assistant("x"), user("z")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_no_repair(c.in), c.ready) << c.name;
    // Only a yes promises that the repair changes nothing; a no makes no claim about the result.
    if (c.ready) {
      EXPECT_EQ(fix_conversation(c.in).messages, c.in) << c.name;
    }
  }
}
