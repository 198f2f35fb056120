#pragma once

// Repairs the tool requests of a streamed reply before anything else reads them: a tool name the
// model wrote in a recognised other form ("functions.x", "developer.shell", "<extension>__x")
// becomes the one advertised tool it means, string arguments become the numbers and booleans
// the tool's input schema asks for, the tool's "_meta" is copied into the request, and the
// assistant message records which tools were advertised.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/model_call/reply_assembly.hpp"

namespace zelvo::agents {

// A tool name with the extension named by its "_meta" member "zelvo_extension", in offer order.
using AdvertisedToolName = std::pair<std::string, std::optional<std::string>>;
std::vector<AdvertisedToolName> advertised_tool_names(const std::vector<ToolDefinition>& tools);

// The one advertised tool a requested name means (after trimming and dropping "functions."); none
// when no form matches, when two tools match, or when the match is the requested name itself.
std::optional<std::string> resolve_tool_name(std::string_view requested, const std::vector<AdvertisedToolName>& tools);

// The whole text as a number: an integer when it is whole and within 2^63 (saturating), a float
// when finite, null for infinities and not-a-number; the text as a string when it does not read.
nlohmann::ordered_json coerce_number_text(std::string_view text);
// true or false for those words in any letter case; otherwise the text as a string.
nlohmann::ordered_json coerce_boolean_text(std::string_view text);

// String members whose property type in the schema is number, integer or boolean (or a list
// naming them) converted; everything else as it was. Absent stays absent.
std::optional<nlohmann::ordered_json> coerce_arguments_to_schema(const std::optional<nlohmann::ordered_json>& arguments,
                                                                 const nlohmann::ordered_json& input_schema);

// The item with its message's tool requests repaired against `tools`; an assistant message also
// gets `advertised` under operations "llm" "advertised_tools". Failures and items without a
// message pass unchanged.
ReplyItem repair_tool_requests(ReplyItem item, const std::vector<ToolDefinition>& tools,
                               const nlohmann::ordered_json& advertised);

}  // namespace zelvo::agents
