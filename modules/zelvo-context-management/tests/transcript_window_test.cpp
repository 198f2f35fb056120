/*
 * Checks how transcript entries are made from messages and how the newest of them are chosen to
 * fit a limit of 128 entries and 8192 tokens. The window cases build entries from plain texts,
 * pass them with a real counter to recent_transcript_window, and compare both texts and whole
 * entries. The second test covers the step before that, in which transcript_entries reduces
 * messages to role and text.
 */
#include <gtest/gtest.h>

#include <optional>

#include "reference_texts.hpp"
#include "zelvo-context-management/bpe_encoder.hpp"
#include "zelvo-context-management/token_counter.hpp"
#include "zelvo-context-management/transcript_window.hpp"

namespace {

using namespace zelvo_context_management;
namespace pt = zelvo_provider_types;
using zelvo_test::reference_count;

// Roles alternate from User at index 0, so an entry paired with its neighbour's role shows up in
// the comparison.
std::vector<TranscriptEntry> entries_of(const std::vector<std::string>& texts) {
  std::vector<TranscriptEntry> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back({i % 2 == 0 ? pt::Role::User : pt::Role::Assistant, texts[i]});
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<TranscriptEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

// A text of exactly `tokens` tokens: "a" is one token and "<|endoftext|>" is one token each.
std::string text_of_tokens(std::size_t tokens) {
  // The smallest result is the single "a", so `tokens` must be at least 1. For 3 the text is "a"
  // followed by two "<|endoftext|>".
  std::string out = "a";
  for (std::size_t i = 1; i < tokens; ++i) out += "<|endoftext|>";
  return out;
}

}  // namespace

TEST(TranscriptWindow, TakesTheNewestEntriesThatFit) {
  // text_of_tokens rests on these two counts. If either changed, the limits tested below would be
  // off, so the test stops here.
  ASSERT_EQ(reference_count("a"), 1u);
  ASSERT_EQ(reference_count("<|endoftext|>"), 1u);
  TokenCounter counter(shared_o200k_encoder());
  ASSERT_EQ(counter.count_tokens(text_of_tokens(8000)), 8000u);

  std::vector<std::string> two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred.push_back("entry " + std::to_string(i));
  // Entries 72 to 199, oldest first, which is the order the window is expected to keep.
  std::vector<std::string> newest_128(two_hundred.end() - 128, two_hundred.end());

  // The sums sit right at the limit: 8000 + 100 + 92 is 8192 and fits, 8001 + 100 + 92 is 8193 and
  // does not. In the latter case the older "a" would still fit beside the 192 tokens taken, but
  // the window is an unbroken run of the newest entries and ends at the first one that is too
  // large.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> window;
  } cases[] = {
      {"none", {}, {}},
      {"200 short entries give the newest 128", two_hundred, newest_128},
      {"an entry past 8192 ends the window though older ones are short",
       {"a", "a", text_of_tokens(8001), text_of_tokens(100), text_of_tokens(92)},
       {text_of_tokens(100), text_of_tokens(92)}},
      {"an entry reaching exactly 8192 is taken",
       {"a", text_of_tokens(8000), text_of_tokens(100), text_of_tokens(92)},
       {text_of_tokens(8000), text_of_tokens(100), text_of_tokens(92)}},
      {"a newest entry past 8192 alone gives nothing", {"a", text_of_tokens(8193)}, {}},
  };
  for (const auto& c : cases) {
    auto entries = entries_of(c.texts);
    auto window = recent_transcript_window(entries, counter);
    EXPECT_EQ(texts_of(window), c.window) << c.name;
    // Roles travel with their texts.
    for (std::size_t i = 0; i < window.size(); ++i) {
      // The window must be the tail of the entries. With 200 entries and a window of 128,
      // window[0] is compared with entries[72].
      EXPECT_EQ(window[i], entries[entries.size() - window.size() + i]) << c.name;
    }
  }
}

TEST(TranscriptWindow, EntriesComeFromUserVisibleTextMeantForTheUser) {
  auto text_with_audience = [](std::string text, std::optional<std::vector<pt::Role>> audience) {
    pt::TextContent t{std::move(text), {}, {}};
    // Without an audience the annotations stay unset, which is the case of text meant for
    // everyone.
    if (audience) t.annotations = pt::mcp::Annotations{std::move(audience), {}, {}};
    return pt::MessageContent(t);
  };
  auto message = [](pt::Role role, std::vector<pt::MessageContent> content, bool user_visible = true) {
    pt::Message m = role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
    m.content = std::move(content);
    m.metadata.user_visible = user_visible;
    return m;
  };
  std::vector<pt::Message> messages = {
      message(pt::Role::User, {pt::text_item("Hello"), pt::text_item(" there")}),
      message(pt::Role::Assistant, {pt::text_item("hidden from the user")}, false),
      message(pt::Role::Assistant,
              {text_with_audience("for the model only", std::vector{pt::Role::Assistant}),
               text_with_audience("Shown", std::vector{pt::Role::User, pt::Role::Assistant}),
               pt::ThinkingContent{"thoughts", "sig"}, text_with_audience("!", std::nullopt)}),
      message(pt::Role::User, {pt::text_item(" \n\t\u3000")}),
      message(pt::Role::Assistant, {text_with_audience("model only", std::vector{pt::Role::Assistant})}),
      message(pt::Role::User, {}),
  };
  // Text items of one message are joined without a separator, giving "Hello there" and "Shown!".
  // The other four messages yield no entry: one is hidden from the user, one is only white space
  // (U+3000 included), one has no text for the user and one has no content.
  std::vector<TranscriptEntry> expected = {{pt::Role::User, "Hello there"}, {pt::Role::Assistant, "Shown!"}};
  EXPECT_EQ(transcript_entries(messages), expected);
}
