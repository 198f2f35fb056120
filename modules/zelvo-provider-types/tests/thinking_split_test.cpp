/*
 * Checks the splitter that parts model text into visible text and thinking text at think and
 * thinking tags. Text goes in through push in arbitrary pieces and finish releases what is still
 * held back; joined together, the parts must equal what split_thinking_text gives for the whole.
 * Small tests pin what each push lets out. The larger ones compare the splitter with
 * `reference::split`, a slow restatement of the rules, over tables, cut positions and generated
 * texts.
 */
#include "zelvo-provider-types/thinking_split.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/common/chunkings.hpp"

namespace zelvo_provider_types {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ThinkingSplit and not in the unnamed one below.
void PrintTo(const ThinkingSplit& s, std::ostream* os) {
  *os << "{visible " << testing::PrintToString(s.visible) << ", thinking " << testing::PrintToString(s.thinking)
      << "}";
}

namespace {

// Runs a fresh splitter over the chunks and joins the parts. The result of finish must be added
// too: for "pre<thin" the text "<thin" comes out there and nowhere else.
ThinkingSplit stream(std::span<const std::string_view> chunks) {
  ThinkingTagSplitter s;
  ThinkingSplit all;
  auto add = [&](const ThinkingSplit& o) {
    all.visible += o.visible;
    all.thinking += o.thinking;
  };
  for (auto chunk : chunks) add(s.push(chunk));
  add(s.finish());
  return all;
}

TEST(ThinkingTagSplitter, TagCutAcrossChunksIsHeldBackOnlyAsFarAsNeeded) {
  ThinkingTagSplitter s;
  // "<thi" could still become a tag, so it is kept back while "Hello " goes out at once.
  EXPECT_EQ(s.push("Hello <thi"), (ThinkingSplit{"Hello ", ""}));
  // "nk>" completes the opening tag, "reason" belongs to the thinking side, and "</th" waits in
  // turn.
  EXPECT_EQ(s.push("nk>reason</th"), (ThinkingSplit{"", "reason"}));
  EXPECT_TRUE(s.inside());
  EXPECT_EQ(s.push("ink> world"), (ThinkingSplit{" world", ""}));
  EXPECT_FALSE(s.inside());
  EXPECT_EQ(s.finish(), (ThinkingSplit{"", ""}));
}

struct WholeCase {
  std::string text;
  std::string visible;
  std::string thinking;
};

TEST(SplitThinkingText, WholeReplies) {
  // Nested tags are counted: in the third row the depth runs 1, 2, 1, 0, so "a", "b" and "c" are
  // all thinking and "d" is visible. A closing tag at depth 0 is plain text, and a '>' inside
  // quotes does not end a tag. An unfinished tag at the end goes to the side that is current
  // there.
  const std::vector<WholeCase> cases = {
      {"<THINKING>x</Thinking>y", "y", "x"},
      {"a</think>b", "a</think>b", ""},
      {"<think>a<think>b</think>c</think>d", "d", "abc"},
      {"<think/>x", "x", ""},
      {"<thinker>x", "<thinker>x", ""},
      {"<b>bold</b>", "<b>bold</b>", ""},
      {"<think a='>'>x", "", "x"},
      {"<think data=\"a>b\" >x</think >y", "y", "x"},
      {"<think>x</think\n\t>y", "y", "x"},
      {"1 < 2", "1 < 2", ""},
      {"<think>unfinished", "", "unfinished"},
      {"pre<thin", "pre<thin", ""},
      {"<think>ab<thin", "", "ab<thin"},
      {"caf\xC3\xA9 <think>\xE2\x9C\x93</think>", "caf\xC3\xA9 ", "\xE2\x9C\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_thinking_text(c.text), (ThinkingSplit{c.visible, c.thinking})) << c.text;
  }
}

TEST(ThinkingTagSplitter, PlainComparisonIsEmittedAtOnce) {
  ThinkingTagSplitter s;
  // A space after '<' rules out a tag, so nothing has to wait.
  EXPECT_EQ(s.push("1 < 2"), (ThinkingSplit{"1 < 2", ""}));
}

TEST(ThinkingTagSplitter, BareLessThanAtChunkEndWaitsForTheNextChunk) {
  ThinkingTagSplitter s;
  EXPECT_EQ(s.push("a<"), (ThinkingSplit{"a", ""}));
  EXPECT_EQ(s.push("think>b"), (ThinkingSplit{"", "b"}));
  EXPECT_EQ(s.push("<"), (ThinkingSplit{"", ""}));
  // Inside thinking "</" may be the start of a closing tag, so it is still held back.
  EXPECT_EQ(s.push("/"), (ThinkingSplit{"", ""}));
  EXPECT_EQ(s.push("think>c"), (ThinkingSplit{"c", ""}));
  // Outside thinking "</" can only be text.
  ThinkingTagSplitter t;
  EXPECT_EQ(t.push("a</"), (ThinkingSplit{"a</", ""}));
  // "<" then something no tag starts with is text at once.
  EXPECT_EQ(t.push("< <"), (ThinkingSplit{"< ", ""}));
  EXPECT_EQ(t.finish(), (ThinkingSplit{"<", ""}));
}

TEST(ThinkingTagSplitter, PendingPartialTagGoesToCurrentSideAtFinish) {
  ThinkingTagSplitter s;
  EXPECT_EQ(s.push("<think>r<thin"), (ThinkingSplit{"", "r"}));
  EXPECT_EQ(s.finish(), (ThinkingSplit{"", "<thin"}));
}

TEST(ThinkingTagSplitter, OverlongHeldBackTextIsReleased) {
  ThinkingTagSplitter s;
  // An opening tag whose attributes never end: held back until it passes the limit.
  EXPECT_EQ(s.push("<think "), (ThinkingSplit{"", ""}));
  // With "<think " before it this makes 9007 bytes without a '>', beyond the limit of 8192. All of
  // it is released as visible text, and the tag does not open a thinking part.
  const std::string filler(9000, 'a');
  const auto out = s.push(filler);
  EXPECT_EQ(out.visible, "<think " + filler);
  EXPECT_FALSE(s.inside());
}

TEST(ThinkingTagSplitter, OverlongCompleteTagIsText) {
  // This tag is complete, but its 10 + 9000 + 2 bytes exceed the limit, so it stays in the visible
  // text and "after" is not thinking.
  const std::string tag = "<think a=\"" + std::string(9000, 'x') + "\">";
  const auto out = split_thinking_text(tag + "after");
  EXPECT_EQ(out.visible, tag + "after");
  EXPECT_EQ(out.thinking, "");
}

TEST(ThinkingTagSplitter, EveryByteSplitGivesTheSameResult) {
  const std::string text = "Hi <think type='x'>plan</THINK> there </thinking> <b>ok</b>";
  const auto whole = split_thinking_text(text);
  // The range includes both ends, so an empty first chunk and an empty second chunk are covered.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ThinkingTagSplitter s;
    ThinkingSplit all;
    for (const auto& part : {text.substr(0, cut), text.substr(cut)}) {
      auto o = s.push(part);
      all.visible += o.visible;
      all.thinking += o.thinking;
    }
    auto o = s.finish();
    all.visible += o.visible;
    all.thinking += o.thinking;
    EXPECT_EQ(all, whole) << "cut at " << cut;
  }
  // Both spaces around the removed tags survive, and the later "</thinking>" is text because the
  // depth is already 0.
  EXPECT_EQ(whole, (ThinkingSplit{"Hi  there </thinking> <b>ok</b>", "plan"}));
}

// The splitting rules applied to a whole text as they are stated, one '<' at a time with a fresh
// look at all of the rest for each: slow, and the reference that the splitter must agree with.
namespace reference {

// Measured from '<' through '>'. A tag of exactly this length still counts, since the test below
// is "greater than".
constexpr std::size_t kMaxTag = 8192;

// The narrow set, used inside complete tags. The begun-tag rule uses the wider space_at.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space as the begun-tag rule sees it, at text[i]; its length in `len`.
bool space_at(std::string_view text, std::size_t i, std::size_t& len) {
  // Sequences are matched whole, so a lone lead byte is not white space.
  static const std::vector<std::string_view> wide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (i >= text.size()) return false;
  const char c = text[i];
  // Sets the length and returns true through the comma operator. The range from '\t' to '\r' also
  // takes in vertical tab and form feed, which `blank` leaves out.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return len = 1, true;
  const std::string_view rest = text.substr(i);
  for (auto w : wide) {
    if (rest.starts_with(w)) return len = w.size(), true;
  }
  // U+2000 to U+200A
  if (rest.size() >= 3 && rest.starts_with("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A) {
    return len = 3, true;
  }
  return false;
}

// A letter of "thinking" in any case, or the Kelvin sign for 'k'.
bool name_char_at(std::string_view text, std::size_t i, char want, std::size_t& len) {
  if (i >= text.size()) return false;
  const char c = text[i];
  if (c == want || c == want - 'a' + 'A') return len = 1, true;
  if (want == 'k' && text.substr(i).starts_with("\xE2\x84\xAA")) return len = 3, true;
  return false;
}

// Finds the first '>' outside quotes. In "<think a='>'>x", searched from 6, the quote opens at 9,
// the '>' at 10 is skipped, the quote closes at 11, and 12 is returned. A quote left open swallows
// the rest, so there is no result.
std::optional<std::size_t> unquoted_gt(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (quote != 0) {
      if (text[i] == quote) quote = 0;
    } else if (text[i] == '\'' || text[i] == '"') {
      quote = text[i];
    } else if (text[i] == '>') {
      return i;
    }
  }
  return std::nullopt;
}

struct Tag {
  // One past the '>', so it is also where the following text begins.
  std::size_t end;
  bool closing;
  bool self_closing;
};

// `at` must be the position of a '<'. An empty result means that no complete tag starts there,
// though one may have begun.
std::optional<Tag> complete_tag(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  const bool closing = i < text.size() && text[i] == '/';
  if (closing) ++i;
  const std::size_t name_begin = i;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
  // The whole run of letters is the name, so "<thinker>" does not match. "</ think>" has an empty
  // name and is refused as well.
  std::string name(text.substr(name_begin, i - name_begin));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "think" && name != "thinking") return std::nullopt;
  if (closing) {
    while (i < text.size() && blank(text[i])) ++i;
    // Just blanks may stand between the name and the '>' of a closing tag; attributes make it
    // text.
    if (i < text.size() && text[i] == '>') return Tag{i + 1, true, false};
    return std::nullopt;
  }
  if (i >= text.size() || !(blank(text[i]) || text[i] == '/' || text[i] == '>')) return std::nullopt;
  const auto gt = unquoted_gt(text, i);
  if (!gt) return std::nullopt;
  std::size_t last = *gt;
  while (last > i && blank(text[last - 1])) --last;
  // Blanks before the '>' have been stepped over, so "<think / >" is self-closing. In "<think/ a>"
  // the last character is 'a', so that tag opens a thinking part.
  return Tag{*gt + 1, false, last > i && text[last - 1] == '/'};
}

// `rest` (from a '<' to the end of the text) is a tag that has begun.
bool begun_tag(std::string_view rest) {
  const bool closing = rest.size() > 1 && rest[1] == '/';
  std::size_t i = closing ? 2 : 1;
  std::size_t letters = 0, len = 0;
  // Matches a prefix of "thinking", so "<t" already counts as begun. The bound of 8 keeps the
  // index inside the literal.
  while (letters < 8 && name_char_at(rest, i, "thinking"[letters], len)) {
    i += len;
    ++letters;
  }
  if (letters == 0) return false;
  if (closing) {
    while (space_at(rest, i, len)) i += len;
    // A closing tag counts as begun as long as nothing but white space follows the name.
    return i == rest.size();
  }
  if (i == rest.size()) return true;
  // A slash keeps the tag open to change just when it is the last byte. That is why the first '<'
  // in "<think/'<think>a" is text and the second tag is found.
  if (rest[i] == '/') return i + 1 == rest.size();
  // After white space anything may follow, even when the name is cut short as in "<t '".
  return space_at(rest, i, len);
}

ThinkingSplit split(std::string_view text) {
  ThinkingSplit out;
  // Text before `emitted` has been handed out or dropped as a tag. `scan` is where the next '<' is
  // looked for, and it can run ahead when a '<' turns out to be text.
  std::size_t depth = 0, emitted = 0, scan = 0;
  auto emit_to = [&](std::size_t end) {
    (depth > 0 ? out.thinking : out.visible) += text.substr(emitted, end - emitted);
    emitted = end;
  };
  for (;;) {
    const std::size_t lt = text.find('<', scan);
    if (lt == std::string_view::npos) break;
    if (const auto tag = complete_tag(text, lt)) {
      if (tag->end - lt > kMaxTag) {
        // The overlong tag goes out as text on the current side, and the depth stays as it was.
        emit_to(tag->end);
        scan = tag->end;
        continue;
      }
      if (tag->closing && depth == 0) {
        // A stray closing tag is passed over; its text goes out with the next emit_to.
        scan = lt + 1;
        continue;
      }
      // The text before the tag must go out before the depth changes, because emit_to picks the
      // side by depth. Moving `emitted` past the tag afterwards is what removes it.
      emit_to(lt);
      emitted = tag->end;
      if (!tag->self_closing) {
        if (!tag->closing) {
          ++depth;
        } else if (depth > 0) {
          --depth;
        }
      }
      scan = tag->end;
      continue;
    }
    // Stops when no '>' outside quotes follows and a tag has begun, so the rest is text, later
    // tags included. "<t '<think>a" therefore stays visible as a whole. In "<t '<think>a'>b" a '>'
    // follows the closed quote, so the first '<' is text and the scan goes on to find "<think>".
    if (!unquoted_gt(text, lt + 1) && begun_tag(text.substr(lt))) break;
    scan = lt + 1;
  }
  emit_to(text.size());
  return out;
}

}  // namespace reference

// Tags cut everywhere, nested and unclosed tags, "<think/...", a '<' whose fate waits for a '>'
// beyond quotes, white space and the Kelvin sign beyond ASCII, and bytes that are no UTF-8 in a
// tag that has begun.
TEST(ThinkingTagSplitter, EveryChunkingGivesTheWholeTextSplit) {
  const std::vector<WholeCase> cases = {
      {"<think>The user wants 42.</think>The answer is 42.", "The answer is 42.", "The user wants 42."},
      {"Hi <Think >a<THINKING\t>b</thinking>c</THINK >d", "Hi d", "abc"},
      {"<think>a<think>b</think>c", "", "abc"},
      {"<think>a</thinking>b", "b", "a"},
      {"</think>a<think>b</ think>c", "</think>a", "b</ think>c"},
      {"<think>a</think", "", "a</think"},
      {"<think>a</", "", "a</"},
      {"<<think>>", "<", ">"},
      {"a < b > c <think>d", "a < b > c ", "d"},
      {"<think/>x", "x", ""},
      {"<think / >x", "x", ""},
      {"<think/ a>x</think>y", "y", "x"},
      {"<thinking//>x", "x", ""},
      {"<think/x", "<think/x", ""},
      {"<think/'<think>a", "<think/'", "a"},
      {"<think/'<think>a'>b", "", "b"},
      {"<think a='x>y\">z' b=\"'\">q</think>r", "r", "q"},
      {"<think '>", "<think '>", ""},
      {"<t <think>a", "<t ", "a"},
      {"<t '<think>a", "<t '<think>a", ""},
      {"<t '<think>a'>b", "<t '", "a'>b"},
      {"<thinki \"<think>a", "<thinki \"<think>a", ""},
      {"<think\x0B'<think>a", "<think\x0B'<think>a", ""},
      {"<thi\xC2\xA0'<think>a", "<thi\xC2\xA0'<think>a", ""},
      {"<thi\xE2\x80\x83'<think>a", "<thi\xE2\x80\x83'<think>a", ""},
      {"<thin\xE2\x84\xAA '<think>a", "<thin\xE2\x84\xAA '<think>a", ""},
      {"<thin\xE2\x84\xAAing>x", "<thin\xE2\x84\xAAing>x", ""},
      {"<th\xC3'<think>a", "<th\xC3'", "a"},
      {"<think \xC3", "<think \xC3", ""},
      {"<think \xFF\xC3>x", "", "x"},
      {"<think>\xE2\x9C</think>\x93", "\x93", "\xE2\x9C"},
      {"caf\xC3\xA9<think>\xC3\xBC</think>\xC3\xB6", "caf\xC3\xA9\xC3\xB6", "\xC3\xBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The expected values are held against the splitter and the reference separately, so a mistake
    // shared by both would still be seen.
    EXPECT_EQ(split_thinking_text(c.text), (ThinkingSplit{c.visible, c.thinking}));
    EXPECT_EQ(reference::split(c.text), (ThinkingSplit{c.visible, c.thinking}));
    zelvo_testing::expect_same_for_every_chunking(c.text, stream);
  }
}

// Tags and held-back text near the 8192-byte limits.
TEST(ThinkingTagSplitter, EveryCutOfLongTagsGivesTheWholeTextSplit) {
  // 8300 puts a tag over the limit by itself. The last row takes 8000 spaces, which makes a
  // closing tag of 8008 bytes that still works.
  const std::string filler(8300, 'a');
  const std::string spaces(8300, ' ');
  const std::vector<WholeCase> cases = {
      {"<think " + filler + ">x", "<think " + filler + ">x", ""},
      {"<think/" + filler + ">x", "<think/" + filler + ">x", ""},
      {"<think/'" + filler + "<think>b", "<think/'" + filler, "b"},
      {"<think/'" + filler + "<think>b'>c", "<think/'" + filler + "<think>b'>c", ""},
      {"<t '" + filler + "<think>b", "<t '" + filler + "<think>b", ""},
      {"<t '" + filler + "<think>b'>c", "<t '" + filler, "b'>c"},
      {"<think>a</think" + spaces + ">b", "", "a</think" + spaces + ">b"},
      {"<think>a</think" + spaces.substr(0, 8000) + ">b", "b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(split_thinking_text(c.text), (ThinkingSplit{c.visible, c.thinking}));
    EXPECT_EQ(reference::split(c.text), (ThinkingSplit{c.visible, c.thinking}));
    const std::vector<std::string_view> whole = {c.text};
    // The step is 1 within 16 bytes of either end and 61 elsewhere, which keeps the number of runs
    // over these long texts small.
    for (std::size_t cut = 0; cut <= c.text.size(); cut += cut < 16 || c.text.size() - cut < 16 ? 1 : 61) {
      const std::vector<std::string_view> two = {std::string_view(c.text).substr(0, cut),
                                                 std::string_view(c.text).substr(cut)};
      EXPECT_EQ(stream(two), stream(whole)) << "cut at " << cut;
    }
  }
}

// Short texts drawn from the pieces of tags: the splitter agrees with the rules as stated, whole
// and in every chunking.
TEST(ThinkingTagSplitter, AgreesWithTheStatedRulesOnGeneratedTexts) {
  // Whole tags, fragments of tags, quotes and broken byte sequences are mixed, so that random
  // joins often form tags or nearly do.
  const std::vector<std::string_view> parts = {
      "<", "</", "<t", "<think", "<thinking", "think", "thin", "i", "ng", "k", " ", "\t", "\x0B", ">", "/",
      "'", "\"", "x", "\xE2\x84\xAA", "\xC2\xA0", "\xC3", "\xC3\xA9", "<think>", "</think>", "<think/", "<t "};
  // The seed is fixed, so a failing text turns up again on the next run.
  std::mt19937 random(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1), count(0, 14);
  for (int n = 0; n < 1500; ++n) {
    std::string text;
    // The number of pieces is drawn once, from 0 to 14, so an empty text can occur.
    for (std::size_t k = count(random); k > 0; --k) text += parts[pick(random)];
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(split_thinking_text(text), reference::split(text));
    zelvo_testing::expect_same_for_every_chunking(text, stream, 12);
    // The chunking check may report failures without ending the test, so the loop stops itself
    // after the first bad text.
    if (HasFailure()) break;
  }
}

// 512 KB runs of '<', "<t" and "<thin": each a few milliseconds here; scanning the rest of the
// text again at every '<' takes minutes.
TEST(SplitThinkingText, RunsOfLessThanTakeLinearTime) {
  for (std::string_view unit : {"<", "<t", "<thin", "<t '"}) {
    std::string text;
    while (text.size() < 512 * 1024) text += unit;
    const auto start = std::chrono::steady_clock::now();
    const auto out = split_thinking_text(text);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, (ThinkingSplit{text, ""})) << unit;
    // The limit is far above the expected milliseconds and far below a quadratic run, so a slow
    // machine should not trip it.
    EXPECT_LT(took, std::chrono::seconds(3)) << unit;
  }
}

}  // namespace
}  // namespace zelvo_provider_types
