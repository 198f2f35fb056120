#pragma once

// What the MCP app routes share of the HTTP layer: their plain-text refusals, the query of a
// request target, and the reading of a JSON request body, refused before a handler looks at it
// when it is not JSON.

#include <expected>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo/acp/transport/http_types.hpp"

namespace zelvo::acp {

// `status` with `body` as "text/plain; charset=utf-8", in the request's HTTP version.
HttpResponse plain_text_reply(const HttpRequest& request, boost::beast::http::status status, std::string_view body);

// The query of a request target: after the first "?", up to a "#"; empty without one.
std::string_view target_query(std::string_view target);

// The body as a JSON document. Refusals: 415 when the content type is not JSON
// (application/json or application/...+json, parameters allowed), 400 when the body is not one
// JSON value with nothing but white space after it.
std::expected<zelvo_common::JsonDocument, HttpResponse> json_request_body(const HttpRequest& request);

// The 422 of a body that is JSON but not the record the route reads.
HttpResponse body_record_refusal(const HttpRequest& request, std::string_view error);

// The 400 of a query that lacks a required parameter.
HttpResponse missing_query_parameter(const HttpRequest& request, std::string_view name);

}  // namespace zelvo::acp
