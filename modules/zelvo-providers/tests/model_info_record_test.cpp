#include "zelvo-providers/declarative/model_info_record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"

namespace zelvo_providers {
namespace {

using nlohmann::ordered_json;

std::expected<ModelInfo, std::string> read(const std::string& text) {
  return zelvo_common::read_from_value(ordered_json::parse(text), read_model_info);
}

std::string written(const ModelInfo& info) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, false);
  write_model_info(w, info);
  return out;
}

TEST(ModelInfoRecord, NameAloneReadsAndWritesTheAlwaysPresentMembers) {
  auto r = read(R"({"name": "m", "max_tokens": 100})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ModelInfo{.name = "m"});
  EXPECT_EQ(written(*r),
            R"({"name":"m","context_limit":null,"input_token_cost":null,"output_token_cost":null,)"
            R"("currency":null,"supports_cache_control":null,"reasoning":false})");
}

TEST(ModelInfoRecord, FullRecordRoundTrips) {
  const std::string text =
      R"({"name":"m","resolved_model":"m-2","context_limit":131072,"input_token_cost":3e-06,)"
      R"("output_token_cost":1.5e-05,"cache_read_token_cost":3e-07,"cache_write_token_cost":3.75e-06,)"
      R"("currency":"USD","supports_cache_control":true,"reasoning":true,"supports_vision":false,)"
      R"("thinking_preservation_format":"content_xml","request_params":{"a":{"b":[1,{"c":null}]},"z":"y"}})";
  auto r = read(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->thinking_preservation_format, ThinkingPreservationFormat::ContentXml);
  EXPECT_EQ(r->context_limit, 131072u);
  // Prices are written in the shortest form that reads back as the same number.
  EXPECT_EQ(ordered_json::parse(written(*r)), ordered_json::parse(text));
  EXPECT_NE(written(*r).find(R"("input_token_cost":3e-6,)"), std::string::npos);
  auto again = read(written(*r));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r);
}

TEST(ModelInfoRecord, AcceptedValues) {
  auto costs = read(R"({"name": "m", "input_token_cost": 3, "supports_vision": null,
                        "thinking_preservation_format": {"reasoning_content": null}})");
  ASSERT_TRUE(costs) << costs.error();
  EXPECT_EQ(costs->input_token_cost, 3.0);
  EXPECT_FALSE(costs->supports_vision);
  EXPECT_EQ(costs->thinking_preservation_format, ThinkingPreservationFormat::ReasoningContent);
  auto arr = read(R"(["m", "r", 8])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->resolved_model, "r");
  EXPECT_EQ(arr->context_limit, 8u);
  EXPECT_EQ(thinking_preservation_format_name(ThinkingPreservationFormat::ContentPrepend), "content_prepend");
}

TEST(ModelInfoRecord, NonFinitePriceIsWrittenAsNull) {
  ModelInfo info{.name = "m", .input_token_cost = std::numeric_limits<double>::infinity()};
  EXPECT_NE(written(info).find(R"("input_token_cost":null)"), std::string::npos);
}

TEST(ModelInfoRecord, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name": "m", "reasoning": null})", "invalid type: null, expected a boolean"},
      {R"({"name": "m", "context_limit": 131072.0})", "invalid type: floating point `131072.0`, expected usize"},
      {R"({"name": "m", "context_limit": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name": "m", "thinking_preservation_format": "Content_XML"})",
       "unknown variant `Content_XML`, expected one of `content_prepend`, `content_xml`, `reasoning_content`"},
      {R"({"name": "m", "thinking_preservation_format": {}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "m", "thinking_preservation_format": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"name": "m", "request_params": [1]})", "invalid type: sequence, expected a map"},
      {R"({"name": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"name": "m", "input_token_cost": "1"})", "invalid type: string \"1\", expected f64"},
      {R"(true)", "invalid type: boolean `true`, expected struct ModelInfo"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zelvo_providers
