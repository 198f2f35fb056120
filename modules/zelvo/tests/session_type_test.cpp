/*
 * Checks the two readers of a session type against the one writer: the reader for stored text
 * falls back to User on unknown input, while the JSON reader reports an error.
 */
#include <gtest/gtest.h>

#include "zelvo-common/record_reader.hpp"
#include "zelvo/session/session_type.hpp"

using namespace zelvo::session;

namespace {

// Folds success and failure into one string, so a table row can expect either a type name or an
// error text.
std::string read(std::string_view text) {
  auto r = zelvo_common::read_from_text(text, read_session_type);
  return r ? std::string(serialize_session_type(*r)) : r.error();
}

}  // namespace

TEST(SessionType, EveryKindRoundTripsThroughBothReaders) {
  for (std::size_t i = 0; i < kSessionTypeNames.size(); ++i) {
    // Relies on the name table being in enum order from 0.
    const auto type = static_cast<SessionType>(i);
    const auto text = serialize_session_type(type);
    EXPECT_EQ(session_type_from_text(text), type);
    EXPECT_EQ(read(zelvo_common::to_compact_json(type)), text);
  }
}

TEST(SessionType, StoredTextOutsideTheSevenReadsAsUser) {
  for (std::string_view text : {"Hidden", "ACP", "sub-agent", "", " user", "hidden "}) {
    EXPECT_EQ(session_type_from_text(text), SessionType::User) << text;
  }
}

TEST(SessionType, JsonReadingIsStrict) {
  // Columns count from 1: `"Hidden"` with its quotes is 8 characters long, so the error is placed
  // at its end.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Hidden")",
       "unknown variant `Hidden`, expected one of `user`, `scheduled`, `sub_agent`, `hidden`, `terminal`, "
       "`gateway`, `acp` at line 1 column 8"},
      {R"({"hidden": null})", "hidden"},
      {R"("sub_agent")", "sub_agent"},
      {"3", "invalid type: integer `3`, expected string or map at line 1 column 1"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(read(text), result) << text;
}
