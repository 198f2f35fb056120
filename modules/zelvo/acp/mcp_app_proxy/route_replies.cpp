/*
 * Turns raw HTTP requests into the pieces that the route handlers work on, and turns failures into
 * finished replies. The JSON reader checks the content type before it parses, and hands back
 * either the document or a refusal that the caller can return as it is. The refusals all go
 * through one plain-text builder, which gives them the same headers and connection handling.
 */
#include "zelvo/acp/mcp_app_proxy/route_replies.hpp"

#include <string>

#include <boost/beast/http/field.hpp>

#include "zelvo-common/ascii_case.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo::acp {

namespace http = boost::beast::http;

namespace {

bool is_json_content_type(std::string_view value) {
  // Cuts the parameters off: "application/json; charset=utf-8" leaves "application/json". Without
  // a semicolon find gives npos and the whole value stays.
  std::string_view media = zelvo_common::trim_whitespace(value.substr(0, value.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  if (!zelvo_common::equal_ignoring_ascii_case(media.substr(0, slash), "application")) return false;
  const std::string_view subtype = media.substr(slash + 1);
  if (zelvo_common::equal_ignoring_ascii_case(subtype, "json")) return true;
  // The size test keeps substr in range and also asks for a name before the suffix:
  // "vnd.example+json" passes, a bare "+json" does not.
  return subtype.size() > 5 && zelvo_common::equal_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace

HttpResponse plain_text_reply(const HttpRequest& request, http::status status, std::string_view body) {
  HttpResponse response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(body);
  // Follows the request's wish, so a refusal does not by itself end a persistent connection.
  response.keep_alive(request.keep_alive());
  // Computes the content length from the body, so it must follow the assignment of the body.
  response.prepare_payload();
  return response;
}

// The result points into the target's storage and must not outlive it. For "/p?a=1#x" it is "a=1".
std::string_view target_query(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  const std::string_view query = target.substr(mark + 1);
  return query.substr(0, query.find('#'));
}

std::expected<zelvo_common::JsonDocument, HttpResponse> json_request_body(const HttpRequest& request) {
  const auto content_type = request.find(http::field::content_type);
  // The test against end() comes first, because an absent header has no value to read.
  if (content_type == request.end() || !is_json_content_type(content_type->value())) {
    return std::unexpected(plain_text_reply(request, http::status::unsupported_media_type,
                                            "Content-Type must be application/json"));
  }
  auto document = zelvo_common::parse_json_tree(request.body());
  if (!document) {
    return std::unexpected(
        plain_text_reply(request, http::status::bad_request, "Invalid JSON body: " + document.error().message));
  }
  return std::move(*document);
}

HttpResponse body_record_refusal(const HttpRequest& request, std::string_view error) {
  return plain_text_reply(request, http::status::unprocessable_entity, "Invalid request body: " + std::string(error));
}

HttpResponse missing_query_parameter(const HttpRequest& request, std::string_view name) {
  return plain_text_reply(request, http::status::bad_request,
                          "Invalid query: missing field `" + std::string(name) + "`");
}

}  // namespace zelvo::acp
