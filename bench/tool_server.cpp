/*
 * Turns one line of JSON-RPC into the line that answers it. The constructor builds the tool list
 * once; answer() parses a line, picks a reply for each entry by its method and joins the replies
 * in the order of the entries. Tool calls go through call_tool, which checks the request, echoes
 * its text and attaches the time spent. No call changes the server, so requests are answered in
 * any order, even before initialize.
 */
#include "tool_server.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-jsonrpc/message.hpp"

namespace zelvo_bench {

namespace {

namespace rpc = zelvo_jsonrpc;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The schema lists "text" but does not require it, which agrees with call_tool's default answer.
Json tool_entry(std::string name, std::string description) {
  return Json{{"name", std::move(name)},
              {"description", std::move(description)},
              {"inputSchema",
               Json{{"type", "object"}, {"properties", Json{{"text", Json{{"type", "string"}}}}}}}};
}

Json initialize_result(const ToolServerOptions& options) {
  return Json{{"protocolVersion", options.protocol_version},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", "zelvo-bench-tool-server"}, {"version", "1.0.0"}}}};
}

std::optional<rpc::Message> call_tool(const rpc::Request& request, Clock::time_point received) {
  const Json* params = request.params && request.params->is_object() ? &*request.params : nullptr;
  const auto name = params ? params->find("name") : Json::const_iterator{};
  // `!params` has to come first: without params `name` is a default iterator, which must not be
  // compared with end().
  if (!params || name == params->end() || !name->is_string()) {
    return rpc::ErrorResponse{request.id, rpc::ErrorObject::invalid_params("tools/call needs a tool name")};
  }
  if (name->get_ref<const std::string&>() != kEchoTool) {
    return rpc::ErrorResponse{request.id,
                              rpc::ErrorObject::invalid_params("unknown tool " + name->get<std::string>())};
  }
  // Stays the answer when the arguments or the text are absent or of another type; none of these
  // is an error.
  std::string text = "ok";
  if (auto arguments = params->find("arguments"); arguments != params->end() && arguments->is_object()) {
    if (auto given = arguments->find("text"); given != arguments->end() && given->is_string()) {
      text = given->get<std::string>();
    }
  }
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", false}};
  // Taken before the reply is serialized and written, so neither is included, while parsing the
  // line is. All calls of a batch share one `received`, so a later call's figure contains the work
  // on the entries before it.
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - received).count();
  result["_meta"] = Json{{std::string(kHandlingNanosKey), spent}};
  return rpc::Response{request.id, std::move(result)};
}

}  // namespace

ToolServer::ToolServer(ToolServerOptions options) : options_(std::move(options)) {
  Json tools = Json::array();
  if (options_.tool_count > 0) tools.push_back(tool_entry(std::string(kEchoTool), "Answers with the text it is given"));
  // Starts at 1 because the echo tool fills the first place: a count of 3 lists echo, tool_1 and
  // tool_2, and a count of 0 lists nothing.
  for (std::size_t i = 1; i < options_.tool_count; ++i) {
    tools.push_back(tool_entry("tool_" + std::to_string(i), "A listed tool that is never called"));
  }
  tools_ = Json{{"tools", std::move(tools)}};
}

std::string ToolServer::answer(std::string_view line, Clock::time_point received) const {
  auto reply_to = [&](const rpc::MessageOrInvalid& entry) -> std::optional<rpc::Message> {
    if (!entry) {
      // A malformed response gets no error back, since responses are not answered in JSON-RPC.
      if (entry.error().response_like) return std::nullopt;
      return rpc::ErrorResponse{entry.error().id, entry.error().error};
    }
    const auto* request = std::get_if<rpc::Request>(&*entry);
    if (!request) return std::nullopt;  // notifications and responses need no answer
    if (request->method == "initialize") return rpc::Response{request->id, initialize_result(options_)};
    if (request->method == "ping") return rpc::Response{request->id, Json::object()};
    if (request->method == "tools/list") return rpc::Response{request->id, tools_};
    if (request->method == "tools/call") return call_tool(*request, received);
    return rpc::ErrorResponse{request->id, rpc::ErrorObject::method_not_found(request->method)};
  };

  auto parsed = rpc::parse_text(line);
  // A line that fails as a whole gets one error object, never an array.
  if (!parsed) {
    rpc::Message failure = rpc::ErrorResponse{parsed.error().id, parsed.error().error};
    return rpc::serialize(failure) + '\n';
  }
  std::vector<rpc::Message> replies;
  for (const auto& entry : parsed->messages) {
    if (auto reply = reply_to(entry)) replies.push_back(std::move(*reply));
  }
  // A batch of notifications alone ends here too, so it is answered with silence instead of an
  // empty array.
  if (replies.empty()) return {};
  // The form follows the request and not the number of replies: a batch with one request and two
  // notifications still goes through serialize_batch.
  if (!parsed->batch) return rpc::serialize(replies.front()) + '\n';
  return rpc::serialize_batch(replies) + '\n';
}

}  // namespace zelvo_bench
