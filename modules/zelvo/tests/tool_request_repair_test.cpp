/*
 * Checks how tool requests in a model's reply are matched to the offered tools before they are
 * used. A requested name is resolved against the forms an offered name can take, string arguments
 * are then converted to the types the tool's schema asks for, and the tool's metadata is merged
 * into the request. The early tests take these steps one at a time as tables of inputs and
 * results. The later ones send whole reply items through repair_tool_requests, which combines the
 * steps and also records the advertised tools in the assistant message's operation state.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/model_call/tool_request_repair.hpp"

using namespace zelvo::agents;
namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

// Builds a tool whose extension, if given, is stored in its metadata under zelvo_extension, where
// advertised_tool_names looks for it. Metadata passed together with an extension must be an object
// or null, because the JSON library throws when a string key is used to index another type.
ToolDefinition tool(std::string name, std::optional<std::string> extension = std::nullopt, Json schema = Json::object(),
                    std::optional<Json> meta = std::nullopt) {
  ToolDefinition t;
  t.name = std::move(name);
  t.input_schema = std::move(schema);
  t.meta = std::move(meta);
  if (extension) {
    if (!t.meta) t.meta = Json::object();
    (*t.meta)["zelvo_extension"] = *extension;
  }
  return t;
}

TEST(ResolveToolName, FormsOfAnAdvertisedName) {
  const auto developer = advertised_tool_names({tool("developer__shell"), tool("other__tool")});
  // Here the extension is known only from metadata and the advertised name is bare, so
  // developer.shell must resolve to shell rather than to a prefixed name.
  const auto by_extension = advertised_tool_names({tool("shell", "developer"), tool("read")});
  // Both tools answer to a.b: the first because its double underscore may be written as a full
  // stop, the second because its extension a and name b are joined that way. With two different
  // candidates the result is empty rather than the first match.
  const auto ambiguous = advertised_tool_names({tool("a__b"), tool("b", "a")});
  // The cases point at the vectors above instead of copying them, so those vectors must outlive
  // the loop.
  const struct {
    const std::vector<AdvertisedToolName>* tools;
    const char* requested;
    std::optional<std::string> resolved;
  } cases[] = {
      {&developer, "functions.developer__shell", "developer__shell"},
      {&developer, "  developer__shell ", "developer__shell"},
      {&developer, "developer.shell", "developer__shell"},
      {&developer, "developer__shell", std::nullopt},  // already the name: nothing to resolve
      {&developer, "shell", std::nullopt},
      {&developer, "functions.unknown", std::nullopt},
      {&by_extension, "developer.shell", "shell"},
      {&by_extension, "developer__shell", "shell"},
      {&by_extension, "functions.read", "read"},
      {&ambiguous, "a.b", std::nullopt},
  };
  // An empty result means the request keeps its name, whether that name is already exact, unknown
  // or ambiguous. A bare shell is not matched to developer__shell, since the extension part is
  // required there.
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_name(c.requested, *c.tools), c.resolved) << c.requested;
}

TEST(ResolveToolName, TrimmingPrefixesAndAmbiguity) {
  const auto nested = advertised_tool_names({tool("a__b__c")});
  const auto twice = advertised_tool_names({tool("x__y"), tool("x__y")});
  // Requesting a__b skips the first tool, as it already has that name, and leaves b as the single
  // candidate. Requesting a.b matches both. A caller must therefore look for an exact name before
  // it asks for a resolution.
  const auto self_and_other = advertised_tool_names({tool("a__b"), tool("b", "a")});
  const auto developer = advertised_tool_names({tool("developer__shell")});
  const struct {
    const std::vector<AdvertisedToolName>* tools;
    const char* requested;
    std::optional<std::string> resolved;
  } cases[] = {
      // only the first "__" becomes a full stop
      {&nested, "a.b__c", "a__b__c"},
      {&nested, "a.b.c", std::nullopt},
      {&nested, "a__b.c", std::nullopt},
      // the same name offered twice is not ambiguous
      {&twice, "x.y", "x__y"},
      // the tool named exactly as requested is passed over; the other one still counts
      {&self_and_other, "a__b", "b"},
      {&self_and_other, "a.b", std::nullopt},
      // the prefix goes once, after trimming, and only as a whole
      {&developer, "\tfunctions.developer__shell\n", "developer__shell"},
      {&developer, "\u00a0developer.shell\u3000", "developer__shell"},
      {&developer, "functions.functions.developer__shell", std::nullopt},
      {&developer, "functions. developer__shell", std::nullopt},
      {&developer, "Functions.developer__shell", std::nullopt},
      {&developer, "functions.developer.shell", "developer__shell"},
      {&developer, "DEVELOPER__SHELL", std::nullopt},
      {&developer, "", std::nullopt},
  };
  // For functions.developer.shell, the prefix is dropped first and the remaining developer.shell
  // then matches developer__shell. Trimming covers Unicode spaces such as U+00A0 and U+3000, but
  // it happens once at the start, so a space behind the prefix spoils the match. Case has to agree
  // throughout.
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_name(c.requested, *c.tools), c.resolved) << c.requested;
}

TEST(AdvertisedToolNames, ExtensionOnlyFromAStringMember) {
  // A number under the key, metadata that is itself a string, and missing metadata all give a tool
  // without an extension. The tool stays in the list in each case, and the order of the input is
  // kept.
  const auto names =
      advertised_tool_names({tool("a", "dev"), tool("b", std::nullopt, Json::object(), Json{{"zelvo_extension", 7}}),
                             tool("c", std::nullopt, Json::object(), Json("zelvo_extension")), tool("d")});
  EXPECT_EQ(names, (std::vector<AdvertisedToolName>{
                       {"a", "dev"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}}));
  EXPECT_TRUE(advertised_tool_names({}).empty());
}

TEST(CoerceText, Numbers) {
  // Text with a whole value becomes an integer even when written as 42.0 or 4.2e1. The value
  // passes through a double, so 9007199254740993, which is 2^53 + 1, comes back one lower. 2^63 is
  // held at the largest 64-bit integer, while 1e19 stays a floating-point number. Infinity and NaN
  // become null because JSON has no such numbers, and text that is not entirely a number is
  // returned as it was.
  const struct {
    const char* text;
    Json value;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"42.0", 42},
      {"4.2e1", 42},
      {"-0", 0},
      {"2.5", 2.5},
      {"1e300", 1e300},
      {"9007199254740993", 9007199254740992},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1e19", 1e19},
      {"inf", nullptr},
      {"-Infinity", nullptr},
      {"NaN", nullptr},
      {" 42", " 42"},
      {"0x10", "0x10"},
      {"1,000", "1,000"},
      {"", ""},
      {"+-1", "+-1"},
      {"nan(1)", "nan(1)"},
  };
  for (const auto& c : cases) {
    const auto out = coerce_number_text(c.text);
    EXPECT_EQ(out, c.value) << c.text;
    // The JSON library treats 42 and 42.0 as equal, so the type is compared as well; otherwise an
    // integer that came back as a floating-point number would go unnoticed.
    EXPECT_EQ(out.type(), c.value.type()) << c.text;
  }
}

TEST(CoerceText, Booleans) {
  // Letter case is ignored but spaces are not trimmed, and other words for yes or no remain text.
  EXPECT_EQ(coerce_boolean_text("TRUE"), Json(true));
  EXPECT_EQ(coerce_boolean_text("False"), Json(false));
  EXPECT_EQ(coerce_boolean_text(" true"), Json(" true"));
  EXPECT_EQ(coerce_boolean_text("Yes"), Json("Yes"));
}

TEST(CoerceArgumentsToSchema, ByPropertyType) {
  const Json schema{{"type", "object"},
                    {"properties",
                     {{"n", {{"type", "integer"}}},
                      {"f", {{"type", "number"}}},
                      {"flag", {{"type", "boolean"}}},
                      {"either", {{"type", Json::array({"null", "boolean"})}}},
                      {"mixed", {{"type", Json::array({"integer", "boolean"})}}},
                      {"s", {{"type", "string"}}},
                      {"odd", "not a schema"}}}};
  // For mixed, false is not a number, so the boolean in the type list gets its turn. The odd
  // property has no usable schema, extra is not described at all and already is not a string, so
  // these three pass through.
  const Json args{{"n", "3"},     {"f", "3.5"}, {"flag", "TRUE"},  {"either", "TRUE"}, {"mixed", "false"},
                  {"s", "7"},     {"odd", "1"}, {"extra", "2"},    {"already", 5}};
  const Json expected{{"n", 3},   {"f", 3.5},   {"flag", true},    {"either", true},   {"mixed", false},
                      {"s", "7"}, {"odd", "1"}, {"extra", "2"},    {"already", 5}};
  EXPECT_EQ(coerce_arguments_to_schema(args, schema), expected);
  // Text that fits none of the allowed types is kept instead of being dropped or turned into null,
  // so the tool still receives what the model wrote.
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"n", "abc"}, {"mixed", "maybe"}}, schema),
            (Json{{"n", "abc"}, {"mixed", "maybe"}}));
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"n", "1e3"}}, schema), (Json{{"n", 1000}}));
  // Absent arguments stay absent and do not turn into an empty object.
  EXPECT_EQ(coerce_arguments_to_schema(std::nullopt, schema), std::nullopt);
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"n", "3"}}, Json{{"type", "object"}}), (Json{{"n", "3"}}));
  // Conversion goes from text to other types and not back: a number for a string property stays a
  // number.
  EXPECT_EQ(coerce_arguments_to_schema(Json{{"s", 5}}, schema), (Json{{"s", 5}}));
}

// One string argument against one property schema: what the schema allows is converted, every
// other type (arrays and objects included) keeps the text.
TEST(CoerceArgumentsToSchema, OneStringAgainstEachPropertySchema) {
  // An integer type does not reject fractions: 3.5 becomes the number 3.5, as it would for number.
  // In a type list, a string entry does not stop conversion, so 5 under string and integer becomes
  // a number, and entries that are not names are passed over. The digit 1 is no boolean text, so
  // boolean followed by integer gives the number 1. Combinators such as anyOf are not looked into.
  const struct {
    const char* name;
    Json property;
    const char* text;
    Json value;
  } cases[] = {
      {"integer", {{"type", "integer"}}, "3", 3},
      {"integer fraction", {{"type", "integer"}}, "3.5", 3.5},
      {"integer exponent", {{"type", "integer"}}, "1e3", 1000},
      {"integer word", {{"type", "integer"}}, "abc", "abc"},
      {"integer blank", {{"type", "integer"}}, " 3", " 3"},
      {"integer empty", {{"type", "integer"}}, "", ""},
      {"integer infinite", {{"type", "integer"}}, "inf", nullptr},
      {"number", {{"type", "number"}}, "-2.5e-1", -0.25},
      {"boolean", {{"type", "boolean"}}, "tRuE", true},
      {"boolean digit", {{"type", "boolean"}}, "1", "1"},
      {"boolean padded", {{"type", "boolean"}}, "false ", "false "},
      {"array", {{"type", "array"}}, "[1,2]", "[1,2]"},
      {"object", {{"type", "object"}}, R"({"a":1})", R"({"a":1})"},
      {"null", {{"type", "null"}}, "null", "null"},
      {"string", {{"type", "string"}}, "5", "5"},
      {"type names are exact", {{"type", "Integer"}}, "5", "5"},
      {"no type", {{"description", "count"}}, "5", "5"},
      {"combinator only", {{"anyOf", Json::array({Json{{"type", "integer"}}})}}, "5", "5"},
      {"type a number", {{"type", 5}}, "5", "5"},
      {"type an object", {{"type", {{"name", "integer"}}}}, "5", "5"},
      {"property not an object", Json("integer"), "5", "5"},
      {"list null boolean", {{"type", Json::array({"null", "boolean"})}}, "TRUE", true},
      {"list integer boolean, false", {{"type", Json::array({"integer", "boolean"})}}, "false", false},
      {"list integer boolean, maybe", {{"type", Json::array({"integer", "boolean"})}}, "maybe", "maybe"},
      {"list boolean integer, digit", {{"type", Json::array({"boolean", "integer"})}}, "1", 1},
      {"list string integer", {{"type", Json::array({"string", "integer"})}}, "5", 5},
      {"list array object", {{"type", Json::array({"array", "object"})}}, "[1]", "[1]"},
      {"list skips non-names", {{"type", Json::array({1, nullptr, "number"})}}, "7", 7},
      {"empty list", {{"type", Json::array()}}, "7", "7"},
  };
  for (const auto& c : cases) {
    // The text is wrapped as the single property p, so each case goes through the lookup by
    // property name and not straight to the conversion.
    const Json schema{{"type", "object"}, {"properties", {{"p", c.property}}}};
    const auto out = coerce_arguments_to_schema(Json{{"p", c.text}}, schema);
    // This must stop the test, since the lines below dereference the optional.
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ((*out)["p"], c.value) << c.name;
    EXPECT_EQ((*out)["p"].type(), c.value.type()) << c.name;
  }
}

TEST(CoerceArgumentsToSchema, ShapesThatLeaveArgumentsAlone) {
  const Json args{{"n", "1"}, {"cfg", {{"depth", "2"}}}, {"list", Json::array({"3"})}};
  const Json int_props{{"n", {{"type", "integer"}}},
                       {"cfg", {{"type", "object"}, {"properties", {{"depth", {{"type", "integer"}}}}}}},
                       {"list", {{"type", "array"}, {"items", {{"type", "integer"}}}}}};
  // nested values are not walked: only top-level strings are converted
  EXPECT_EQ(coerce_arguments_to_schema(args, Json{{"properties", int_props}}),
            (Json{{"n", 1}, {"cfg", {{"depth", "2"}}}, {"list", Json::array({"3"})}}));
  // Properties given as an array or null, or a schema that is no object, count as having no type
  // information. The arguments come back whole, even though n holds text that would convert under
  // int_props.
  EXPECT_EQ(coerce_arguments_to_schema(args, Json{{"properties", Json::array({"n"})}}), args);
  EXPECT_EQ(coerce_arguments_to_schema(args, Json{{"properties", nullptr}}), args);
  EXPECT_EQ(coerce_arguments_to_schema(args, Json::array()), args);
  EXPECT_EQ(coerce_arguments_to_schema(args, Json()), args);
  EXPECT_EQ(coerce_arguments_to_schema(Json::object(), Json{{"properties", int_props}}), Json::object());
}

TEST(CoerceArgumentsToSchema, KeepsTheArgumentsOrderNotTheSchemas) {
  // The schema lists a before b while the arguments give z, b, a. Comparing the dumped text makes
  // the order part of the check: values are replaced in place, and the undeclared z keeps its
  // position.
  const Json schema{{"properties", {{"a", {{"type", "integer"}}}, {"b", {{"type", "boolean"}}}}}};
  const auto out = coerce_arguments_to_schema(Json{{"z", "x"}, {"b", "true"}, {"a", "2"}}, schema);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->dump(), R"({"z":"x","b":true,"a":2})");
}

// Wraps a message as a successful reply item, with the delta's second field left empty.
ReplyItem reply_with(Message m) { return pt::StreamDelta{std::move(m), std::nullopt}; }

// Makes an assistant message whose single content part is a well-formed tool request, so tests
// find that request at index 0.
Message requesting(std::string name, Json arguments, std::optional<Json> meta = std::nullopt) {
  auto m = pt::new_assistant_message();
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  m.content.emplace_back(pt::ToolRequest{"t1", call, std::nullopt, std::move(meta)});
  return m;
}

TEST(RepairToolRequests, NamesArgumentsMetaAndAdvertisedTools) {
  const Json schema{{"properties", {{"n", {{"type", "integer"}}}}}};
  // The tool and the request below share the key keep with different values, which shows whose
  // value wins in the merge.
  const std::vector<ToolDefinition> tools{tool("developer__shell", std::nullopt, schema, Json{{"ui", "x"}, {"keep", 1}})};
  const Json advertised = Json::array({"developer__shell"});

  auto item = repair_tool_requests(reply_with(requesting("developer.shell", Json{{"n", "4"}}, Json{{"keep", 0}, {"own", true}})),
                                   tools, advertised);
  // This reference points into item, which is assigned again further down, so the checks on
  // request have to come before that.
  const auto& request = std::get<pt::ToolRequest>(item->message->content[0]);
  EXPECT_EQ(request.tool_call->name, "developer__shell");
  // The arguments are converted with the schema of the resolved tool. The requested
  // developer.shell matches no tool exactly, so the name must be resolved before its schema can be
  // found.
  EXPECT_EQ(request.tool_call->arguments, (Json{{"n", 4}}));
  // The tool's keep replaces the request's 0, own survives because the tool does not have it, and
  // ui is added at the end.
  EXPECT_EQ(request.meta, (Json{{"keep", 1}, {"own", true}, {"ui", "x"}}));
  EXPECT_EQ(operation_state(*item->message, "llm", "advertised_tools"), advertised);

  // an unknown name stays and its arguments are not coerced; a string _meta is left alone
  item = repair_tool_requests(reply_with(requesting("nothing", Json{{"n", "4"}}, Json("text"))), tools, advertised);
  const auto& unknown = std::get<pt::ToolRequest>(item->message->content[0]);
  EXPECT_EQ(unknown.tool_call->name, "nothing");
  EXPECT_EQ(unknown.tool_call->arguments, (Json{{"n", "4"}}));
  EXPECT_EQ(unknown.meta, Json("text"));

  // the assistant message is marked without requests; a user message is not
  item = repair_tool_requests(reply_with(pt::with_text(pt::new_assistant_message(), "hi")), tools, advertised);
  EXPECT_EQ(operation_state(*item->message, "llm", "advertised_tools"), advertised);
  item = repair_tool_requests(reply_with(pt::with_text(pt::new_user_message(), "hi")), tools, advertised);
  // A user message gains no operation state, not even an empty one.
  EXPECT_FALSE(item->message->metadata.operations.has_value());

  // An item that holds an error has no message to work on and must come back equal, with the
  // provider error intact.
  const ReplyItem failure(std::unexpect, pt::ProviderError::server_error("x"));
  EXPECT_EQ(repair_tool_requests(failure, tools, advertised), failure);
}

// Puts a text part in front of the requests, so the first request sits at content index 1 and not
// 0.
Message with_requests(std::vector<pt::ToolRequest> requests) {
  auto m = pt::with_text(pt::new_assistant_message(), "calling");
  for (auto& r : requests) m.content.emplace_back(std::move(r));
  return m;
}

// Builds a request whose call was read successfully, in contrast to one that carries an error in
// place of the call.
pt::ToolRequest parsed(std::string id, std::string name, Json arguments, std::optional<Json> meta = std::nullopt) {
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return pt::ToolRequest{std::move(id), call, std::nullopt, std::move(meta)};
}

// The index counts content parts, text included. The item must hold a message; an index past the
// end or a part of another kind throws and fails the test.
const pt::ToolRequest& request_at(const ReplyItem& item, std::size_t index) {
  return std::get<pt::ToolRequest>(item->message->content.at(index));
}

// Each request is repaired against its own tool; an exact name is never re-resolved, even where
// another tool's forms would also match it.
TEST(RepairToolRequests, EachRequestAgainstItsOwnTool) {
  // The first two tools overlap on purpose: b of extension a can also be written a__b. Their
  // property n has different types, integer and boolean, so the converted value reveals which
  // schema was used.
  const std::vector<ToolDefinition> tools{
      tool("a__b", std::nullopt, Json{{"properties", {{"n", {{"type", "integer"}}}}}}),
      tool("b", "a", Json{{"properties", {{"n", {{"type", "boolean"}}}}}}),
      tool("dev__flag", std::nullopt, Json{{"properties", {{"on", {{"type", "boolean"}}}}}}),
  };
  // This request carries a parse error instead of a call, so it has neither a name to resolve nor
  // arguments to convert.
  pt::ToolRequest broken{"u", std::unexpected(pt::mcp::ErrorData{-32602, "bad json", std::nullopt}), std::nullopt,
                         std::nullopt};
  const auto item = repair_tool_requests(
      reply_with(with_requests({parsed("1", "a__b", Json{{"n", "5"}}),
                                parsed("2", "functions.dev.flag", Json{{"on", "FALSE"}}), broken,
                                parsed("3", "a__b ", Json{{"n", "true"}})})),
      tools, Json::array());

  EXPECT_EQ(std::get<pt::TextContent>(item->message->content.at(0)).text, "calling");
  EXPECT_EQ(request_at(item, 1).tool_call->name, "a__b");
  // The text 5 turns into a number through the integer schema of a__b. Under the boolean schema of
  // b it would have stayed text.
  EXPECT_EQ(request_at(item, 1).tool_call->arguments, (Json{{"n", 5}}));
  EXPECT_EQ(request_at(item, 2).tool_call->name, "dev__flag");
  // The functions prefix goes first, dev.flag then matches dev__flag, and that tool's boolean
  // schema turns FALSE into false.
  EXPECT_EQ(request_at(item, 2).tool_call->arguments, (Json{{"on", false}}));
  // The failed request is passed on unchanged and keeps its place, so the requests after it do not
  // shift.
  EXPECT_EQ(request_at(item, 3), broken);
  // " a__b" trimmed is a__b, whose own form it is; b's form a__b selects b as well: ambiguous
  EXPECT_EQ(request_at(item, 4).tool_call->name, "a__b ");
  // The boolean schema of b would have turned this text into true, so its staying text shows that
  // no tool was chosen. The unresolved name also keeps its trailing space.
  EXPECT_EQ(request_at(item, 4).tool_call->arguments, (Json{{"n", "true"}}));
}

TEST(RepairToolRequests, ToolMetaMerging) {
  // Merging needs an object on both sides, except that a request without metadata takes a copy of
  // the tool's object. Request metadata of another type wins as it stands, and tool metadata that
  // is not an object adds nothing.
  const struct {
    const char* name;
    std::optional<Json> tool_meta;
    std::optional<Json> request_meta;
    std::optional<Json> merged;
  } cases[] = {
      {"copied when the request has none", Json{{"ui", "x"}}, std::nullopt, Json{{"ui", "x"}}},
      {"same name replaced, others kept", Json{{"ui", "x"}}, Json{{"own", 1}, {"ui", "old"}},
       Json{{"own", 1}, {"ui", "x"}}},
      {"request meta a string", Json{{"ui", "x"}}, Json("text"), Json("text")},
      {"request meta an array", Json{{"ui", "x"}}, Json::array({1}), Json::array({1})},
      {"tool without meta", std::nullopt, Json{{"own", 1}}, Json{{"own", 1}}},
      {"tool meta not an object", Json("ui"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // No extension is passed here, because the helper would then write its own key into the
    // metadata and change what is merged.
    const std::vector<ToolDefinition> tools{tool("dev__x", std::nullopt, Json::object(), c.tool_meta)};
    const auto item =
        repair_tool_requests(reply_with(requesting("dev__x", Json::object(), c.request_meta)), tools, Json());
    EXPECT_EQ(request_at(item, 0).meta, c.merged) << c.name;
  }
}

TEST(RepairToolRequests, AdvertisedToolsReplaceAnEarlierValueAndKeepOtherState) {
  auto message = pt::new_assistant_message();
  // The state is addressed by an operation and a key. These entries cover the same key, another
  // key under the same operation and a different operation, so an overwrite that reaches too far
  // is noticed.
  set_operation_state(message.metadata, "llm", "advertised_tools", Json::array({"old"}));
  set_operation_state(message.metadata, "llm", "other", 1);
  set_operation_state(message.metadata, "recipe", "state", "kept");
  const Json advertised{{"names", Json::array({"dev__x"})}};
  const auto item = repair_tool_requests(reply_with(std::move(message)), {tool("dev__x")}, advertised);
  // The old array is replaced by an object and not merged with it, so the recorded value may be
  // JSON of another shape than before.
  EXPECT_EQ(operation_state(*item->message, "llm", "advertised_tools"), advertised);
  EXPECT_EQ(operation_state(*item->message, "llm", "other"), Json(1));
  EXPECT_EQ(operation_state(*item->message, "recipe", "state"), Json("kept"));
}

TEST(RepairToolRequests, AnItemWithoutAMessagePassesUnchanged) {
  // A delta can arrive without a message. There is then nothing to mark, and no message may be
  // created just to hold the advertised tools.
  const ReplyItem usage_only = pt::StreamDelta{std::nullopt, std::nullopt};
  EXPECT_EQ(repair_tool_requests(usage_only, {tool("dev__x")}, Json::array({"dev__x"})), usage_only);
}

}  // namespace
