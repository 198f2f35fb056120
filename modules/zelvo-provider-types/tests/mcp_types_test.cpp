/*
 * Checks the reading and writing of the tool protocol's records as JSON. The first test feeds in
 * faulty text and compares the exact message with its position, which shows which of several
 * faults is reported. The second writes records, reads them back through text and through a JSON
 * value, and expects the same record each time. The records range from nearly bare to filled, so
 * that absent members are told apart from empty ones.
 */
#include <gtest/gtest.h>

#include "zelvo-provider-types/mcp_types.hpp"

using namespace zelvo_provider_types;
using namespace zelvo_provider_types::mcp;
using Json = nlohmann::ordered_json;

namespace {

template <class Read>
std::string error_of(std::string_view text, Read read) {
  // A text that is read without error gives "ok", so a missing failure shows up as a plain
  // mismatch.
  auto r = zelvo_common::read_from_text(text, read);
  return r ? std::string("ok") : r.error();
}

}  // namespace

// The first bad value in document order is reported, before a bad value of a member declared
// earlier that stands later, and before any missing member.
TEST(McpTypes, FirstBadValueInDocumentOrderWins) {
  // The `resource_link` row has two bad values; `size` stands first, and its `-1` ends at column
  // 33, so `uri` is not mentioned. None of these rows reports a missing member, though several
  // lack one.
  const std::pair<const char*, const char*> contents[] = {
      {R"({"type":"text","annotations":{"priority":"x"}})", R"(invalid type: string "x", expected f64 at line 1 column 44)"},
      {R"({"type":"resource_link","size":-1,"uri":5})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"type":"image","_meta":[],"data":1})", "invalid type: sequence, expected a map at line 1 column 26"},
      {R"({"type":"resource","annotations":{"lastModified":1,"audience":["x"]}})",
       "invalid type: integer `1`, expected a string at line 1 column 50"},
      {R"({"type":"resource","resource":{"uri":"u"}})",
       "data did not match any variant of untagged enum ResourceContents at line 1 column 41"},
  };
  for (const auto& [text, error] : contents) EXPECT_EQ(error_of(text, read_content), error) << text;
  EXPECT_EQ(error_of(R"({"isError":"x"})", read_call_tool_result),
            R"(invalid type: string "x", expected a boolean at line 1 column 14)");
  EXPECT_EQ(error_of(R"({"message":5,"code":"x"})", read_error_data),
            "invalid type: integer `5`, expected a string at line 1 column 12");
  EXPECT_EQ(error_of(R"({"arguments":1,"name":2})", read_call_tool_request_params),
            "invalid type: integer `1`, expected a map at line 1 column 14");
  // With no bad value in the way, the missing member is reported, at the closing brace in column
  // 15.
  EXPECT_EQ(error_of(R"({"message":"m"})", read_error_data), "missing field `code` at line 1 column 15");
}

// Every record written and read back: the same record.
TEST(McpTypes, WrittenRecordsReadBackEqual) {
  // A priority of 0.0 must come back as a value and not be taken for an absent one.
  const Annotations annotations{std::vector{Role::Assistant, Role::User}, 0.0, "2025-01-01T00:00:00Z"};
  // Covers the pairs that are easily confused: no metadata and an empty object, no annotations and
  // annotations without members. The large size is 2^64 - 1, the highest value that 64 unsigned
  // bits hold.
  const Content contents[] = {
      TextContent{"", std::nullopt, std::nullopt},
      TextContent{"t", Json::object(), annotations},
      ImageContent{"AAAA", "image/png", Json{{"k", 1}}, Annotations{}},
      AudioContent{"AAAA", "audio/wav", std::nullopt, std::nullopt},
      EmbeddedResource{{"file:///a", std::nullopt, "text", std::nullopt, std::nullopt}, std::nullopt, annotations},
      EmbeddedResource{{"file:///b", "application/octet-stream", std::nullopt, "AAEC", Json::object()}, Json::object(),
                       std::nullopt},
      ResourceLink{"u", "n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      ResourceLink{"u", "n", "T", "d", "text/plain", 18446744073709551615ull, Json{{"a", nullptr}}, annotations},
  };
  for (const auto& c : contents) {
    SCOPED_TRACE(zelvo_common::to_compact_json(c));
    // A failed read holds no record and so compares unequal, which makes a separate check for
    // success needless.
    EXPECT_EQ(zelvo_common::read_from_text(zelvo_common::to_compact_json(c), read_content), c);
    EXPECT_EQ(zelvo_common::read_from_value(zelvo_common::to_json_value(c), read_content), c);
  }
  // Uses the indented form for the text, so line breaks and spaces between members are read as
  // well; the contents above go through the compact form.
  auto round_trip = [](const auto& record, auto read) {
    SCOPED_TRACE(zelvo_common::to_compact_json(record));
    EXPECT_EQ(zelvo_common::read_from_text(zelvo_common::to_pretty_json(record), read), record);
    EXPECT_EQ(zelvo_common::read_from_value(zelvo_common::to_json_value(record), read), record);
  };
  for (const auto& p : {CallToolRequestParams{std::nullopt, "t", std::nullopt},
                        CallToolRequestParams{Json{{"m", 1}}, "t", Json{{"a", Json::array()}}}}) {
    round_trip(p, read_call_tool_request_params);
  }
  // The second result nests all the contents from above, so each kind is also read as a list
  // element.
  for (const auto& r : {CallToolResult{}, CallToolResult{{contents, contents + std::size(contents)}, Json(5), true,
                                                          Json::object()}}) {
    round_trip(r, read_call_tool_result);
  }
  for (const auto& e : {ErrorData{}, ErrorData{kInternalError, "m", Json::array({1, "x"})}}) {
    round_trip(e, read_error_data);
  }
  for (const auto& a : {Annotations{}, annotations}) round_trip(a, read_annotations);
}
