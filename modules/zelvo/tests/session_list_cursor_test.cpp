/*
 * Pins down the opaque cursor used to page through a session list. A position, made of a time and
 * a session id, is written as JSON together with a hash of the active filters, then as unpadded
 * base64url. Decoding reverses this and refuses a cursor whose hash differs from that of the
 * filters passed in, so encode and decode must be given equivalent filters. The tests compare
 * exact digests, token text and errors, so a change to the wire format shows up here.
 */
#include <gtest/gtest.h>

#include "zelvo-common/base64.hpp"
#include "zelvo/session/session_list_cursor.hpp"

using namespace zelvo::session;
using zelvo_common::base64url_encode_unpadded;

namespace {

// User is listed before Acp on purpose: the hashed form has "acp" first, so the digest test also
// proves that the types are sorted before hashing.
SessionListFilters sample_filters() {
  SessionListFilters f;
  f.working_dir = std::filesystem::path("/w");
  f.session_types = {SessionType::User, SessionType::Acp};
  f.keyword = "a";
  f.tags = {{"k", "v"}};
  return f;
}

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
zelvo_common::UtcDateTime time_of(std::string_view text) { return *zelvo_common::parse_rfc3339(text); }

// A cursor text holding `json` with the hash of `filters`, where "HASH" is replaced by it.
std::string cursor_with(std::string json, const SessionListFilters& filters) {
  // Text without the marker is encoded unchanged, which lets a case carry a blank hash or none.
  // Only the first occurrence is replaced, and the filters must be hashable because the result is
  // dereferenced.
  const auto at = json.find("HASH");
  if (at != std::string::npos) json.replace(at, 4, *session_list_filter_hash(filters));
  return base64url_encode_unpadded(json);
}

const SessionListCursorError kMalformed{SessionListCursorError::Kind::InvalidParams, "malformed session list cursor"};

}  // namespace

TEST(SessionListCursor, FilterHashIsTheDigestOfTheCompactFilterSet) {
  // SHA-256 of {"cwd":"/w","sessionTypes":["acp","user"],"keyword":"a","tags":[["k","v"]],
  // "onlySessionsWithMessages":true} and of {"cwd":null,"sessionTypes":[],"keyword":null,
  // "onlySessionsWithMessages":true}.
  EXPECT_EQ(session_list_filter_hash(sample_filters()), "Oe-P2BSwUvGhKUGh0psuW1g_fe9gs69nyx0pSbiSCUw");
  // With default filters the path and keyword are written as null, while the tags key is left out
  // altogether. Writing an empty tags list instead would change this digest.
  EXPECT_EQ(session_list_filter_hash({}), "UmZjOEfAhq1SoP3Uqh2hFvJRtBVwaQGstWWMns5vlDM");
  auto reordered = sample_filters();
  reordered.session_types = {SessionType::Acp, SessionType::User};
  EXPECT_EQ(session_list_filter_hash(reordered), session_list_filter_hash(sample_filters()));
  // Sorting does not merge repeats: acp, acp, user hashes differently from acp, user.
  auto duplicated = reordered;
  duplicated.session_types.push_back(SessionType::Acp);
  EXPECT_NE(session_list_filter_hash(duplicated), session_list_filter_hash(reordered));
}

TEST(SessionListCursor, RoundTripsAPositionWithItsFraction) {
  const SessionListPosition position{"20240501_3", time_of("2024-05-01T08:00:00.25Z")};
  auto cursor = encode_session_list_cursor(position, sample_filters());
  ASSERT_TRUE(cursor);
  // These are the standard base64 characters that the URL-safe, unpadded form does not use.
  EXPECT_EQ(cursor->find_first_of("+/="), std::string::npos);
  auto decoded = decode_session_list_cursor(*cursor, sample_filters());
  ASSERT_TRUE(decoded) << decoded.error().data;
  EXPECT_EQ(*decoded, position);

  // The token's own text: keys in order, the fraction written to the millisecond.
  SessionListFilters none;
  auto plain = encode_session_list_cursor(position, none);
  ASSERT_TRUE(plain);
  EXPECT_EQ(zelvo_common::base64url_decode_unpadded(*plain),
            R"({"sort_at":"2024-05-01T08:00:00.250Z","session_id":"20240501_3","filter_hash":")" +
                *session_list_filter_hash(none) + R"("})");
}

TEST(SessionListCursor, OtherFiltersAreRefusedTheSameFiltersInAnotherOrderAccepted) {
  auto cursor = encode_session_list_cursor({"s", time_of("2024-01-01T00:00:00Z")}, sample_filters());
  ASSERT_TRUE(cursor);
  // Only the keyword changes, from "a" to "b", which is enough to alter the hash. The cursor
  // itself is well formed, so the error is the mismatch one and not the malformed one.
  auto other = sample_filters();
  other.keyword = "b";
  auto refused = decode_session_list_cursor(*cursor, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (SessionListCursorError{SessionListCursorError::Kind::InvalidParams, "session list cursor does not match filters"}));
  // The JSON-RPC code for invalid params.
  EXPECT_EQ(refused.error().code(), -32602);

  auto reordered = sample_filters();
  reordered.session_types = {SessionType::Acp, SessionType::User};
  EXPECT_TRUE(decode_session_list_cursor(*cursor, reordered));
}

TEST(SessionListCursor, ReadsTheOtherTokenFormsAndRefusesMalformedOnes) {
  const auto f = sample_filters();
  const SessionListPosition expected{"s1", time_of("2024-01-01T06:00:00Z")};
  // The time may be keyed updated_at instead of sort_at, and 08:00 at +02:00 equals the expected
  // 06:00Z. Unknown keys and trailing whitespace are tolerated. The array form is read by place:
  // time, id, hash.
  for (const char* json : {R"({"updated_at":"2024-01-01T08:00:00+02:00","session_id":"s1","filter_hash":"HASH"})",
                           R"({"extra":[1],"sort_at":"2024-01-01T06:00:00Z","session_id":"s1","filter_hash":"HASH"} )",
                           R"(["2024-01-01T06:00:00Z","s1","HASH"])"}) {
    auto decoded = decode_session_list_cursor(cursor_with(json, f), f);
    ASSERT_TRUE(decoded) << json << ": " << decoded.error().data;
    EXPECT_EQ(*decoded, expected) << json;
  }

  const std::string good = cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","session_id":"s1","filter_hash":"HASH"})", f);
  // The first entries damage the base64url text; later ones encode properly but hold unacceptable
  // JSON, such as a missing or numeric id, both time keys at once, or text after the closing
  // brace. A blank hash counts as malformed, not as a filter mismatch.
  const std::string malformed[] = {
      good + "=",
      good.substr(0, good.size() - 2) + "+" + good.back(),
      "e30.",
      base64url_encode_unpadded("{}") + "A",  // an impossible length
      "e31",                                   // non-zero unused bits
      cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","filter_hash":"HASH"})", f),
      cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","session_id":"s1","filter_hash":""})", f),
      cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","session_id":"","filter_hash":"HASH"})", f),
      cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","updated_at":"2024-01-01T06:00:00Z","session_id":"s1",)"
                  R"("filter_hash":"HASH"})", f),
      cursor_with(R"({"sort_at":"yesterday","session_id":"s1","filter_hash":"HASH"})", f),
      cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","session_id":7,"filter_hash":"HASH"})", f),
      cursor_with(R"({"sort_at":"2024-01-01T06:00:00Z","session_id":"s1","filter_hash":"HASH"} x)", f),
      cursor_with(R"(["2024-01-01T06:00:00Z","s1"])", f),
      cursor_with(R"("s1")", f),
      "",
  };
  for (const auto& cursor : malformed) {
    auto decoded = decode_session_list_cursor(cursor, f);
    ASSERT_FALSE(decoded) << cursor;
    EXPECT_EQ(decoded.error(), kMalformed) << cursor;
  }
}

TEST(SessionListCursor, NoCursorTextMeansNoPositionAndFiltersThatCannotBeWrittenAreInternal) {
  SessionListFilters unwritable;
  // The byte 0xff never occurs in valid UTF-8, so this keyword cannot be written as JSON.
  unwritable.keyword = std::string("\xff");
  // Absent cursor text succeeds even with filters that cannot be hashed. The outer result holds a
  // value, and the optional inside it is empty.
  auto none = decode_session_list_cursor(std::nullopt, unwritable);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto hash = session_list_filter_hash(unwritable);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().kind, SessionListCursorError::Kind::Internal);
  // The JSON-RPC code for an internal error.
  EXPECT_EQ(hash.error().code(), -32603);
  EXPECT_TRUE(hash.error().data.starts_with("Failed to encode session list filters: ")) << hash.error().data;

  // Default filters hash without trouble, so the failure comes from the session id, whose 0xfe
  // byte is not valid UTF-8 either. The message prefix tells the two failures apart.
  auto cursor = encode_session_list_cursor({"\xfe", time_of("2024-01-01T00:00:00Z")}, {});
  ASSERT_FALSE(cursor);
  EXPECT_TRUE(cursor.error().data.starts_with("Failed to encode session list cursor: ")) << cursor.error().data;
}
