#include "zelvo-provider-types/thinking_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo_provider_types {
namespace {

TEST(ThinkingTagSplitter, TagCutAcrossChunksIsHeldBackOnlyAsFarAsNeeded) {
  ThinkingTagSplitter s;
  EXPECT_EQ(s.push("Hello <thi"), (ThinkingSplit{"Hello ", ""}));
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
  EXPECT_EQ(s.push("1 < 2"), (ThinkingSplit{"1 < 2", ""}));
}

TEST(ThinkingTagSplitter, BareLessThanAtChunkEndIsEmittedAndTagIsThenLost) {
  ThinkingTagSplitter s;
  EXPECT_EQ(s.push("a<"), (ThinkingSplit{"a<", ""}));
  EXPECT_EQ(s.push("think>b"), (ThinkingSplit{"think>b", ""}));
  ThinkingTagSplitter t;
  EXPECT_EQ(t.push("a</"), (ThinkingSplit{"a</", ""}));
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
  const std::string filler(9000, 'a');
  const auto out = s.push(filler);
  EXPECT_EQ(out.visible, "<think " + filler);
  EXPECT_FALSE(s.inside());
}

TEST(ThinkingTagSplitter, OverlongCompleteTagIsText) {
  const std::string tag = "<think a=\"" + std::string(9000, 'x') + "\">";
  const auto out = split_thinking_text(tag + "after");
  EXPECT_EQ(out.visible, tag + "after");
  EXPECT_EQ(out.thinking, "");
}

TEST(ThinkingTagSplitter, EveryByteSplitGivesTheSameResult) {
  const std::string text = "Hi <think type='x'>plan</THINK> there </thinking> <b>ok</b>";
  const auto whole = split_thinking_text(text);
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
    // A cut right after '<' or '</' loses the tag (documented behaviour); otherwise the same.
    if (cut > 0 && (text[cut - 1] == '<' || (text[cut - 1] == '/' && cut > 1 && text[cut - 2] == '<'))) continue;
    EXPECT_EQ(all, whole) << "cut at " << cut;
  }
  EXPECT_EQ(whole, (ThinkingSplit{"Hi  there </thinking> <b>ok</b>", "plan"}));
}

}  // namespace
}  // namespace zelvo_provider_types
