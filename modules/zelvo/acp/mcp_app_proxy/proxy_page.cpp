/*
 * Answers a request for the proxy page by checking the caller, turning the query's source lists
 * into an outer policy and writing that policy into the page template. The handler reads the
 * secret first, then the peer address, and parses the lists only after both have passed. The
 * sources travel from query text through the policy builder to the renderer, which escapes the
 * finished policy for its attribute. Nothing is kept between requests.
 */
#include "zelvo/acp/mcp_app_proxy/proxy_page.hpp"

#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "zelvo/acp/mcp_app_proxy/csp.hpp"
#include "zelvo/acp/mcp_app_proxy/proxy_page_template.hpp"
#include "zelvo/acp/mcp_app_proxy/route_replies.hpp"
#include "zelvo/acp/transport/request_checks.hpp"

namespace zelvo::acp {

namespace http = boost::beast::http;

namespace {

// Escapes in one pass over the input, so the ampersand of a reference just written is not escaped
// again. Single quotes pass unchanged: the attribute is double-quoted, and policy keywords such as
// 'self' need them.
std::string attribute_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// An absent parameter gives an empty list, so that its directives keep only their fixed sources.
std::vector<std::string> query_sources(std::string_view query, std::string_view name) {
  const auto list = form_query_value(query, name);
  return list ? csp_source_list(*list) : std::vector<std::string>{};
}

}  // namespace

std::string render_proxy_page(std::string_view outer_csp) {
  const std::string value = attribute_text(outer_csp);
  std::string page;
  std::size_t from = 0;
  // Searches the template and never the text already built, so a policy that held the placeholder
  // text would not be expanded again. After the last match find gives npos; the count npos - from
  // is then larger than what is left, substr clamps it, and the tail is appended before the
  // return.
  for (;;) {
    const std::size_t at = PROXY_PAGE_TEMPLATE.find(OUTER_CSP_PLACEHOLDER, from);
    page += PROXY_PAGE_TEMPLATE.substr(from, at - from);
    if (at == std::string_view::npos) return page;
    page += value;
    from = at + OUTER_CSP_PLACEHOLDER.size();
  }
}

boost::asio::awaitable<HttpResponse> serve_proxy_page(McpAppState state, HttpRequest request,
                                                      boost::asio::ip::tcp::endpoint peer) {
  // A view into the request, which stays valid because the coroutine owns its request parameter.
  const std::string_view query = target_query(request.target());
  const auto secret = form_query_value(query, "secret");
  if (!secret) co_return missing_query_parameter(request, "secret");
  if (!secret_matches(state.secret_key, *secret)) {
    co_return plain_text_reply(request, http::status::unauthorized, "Unauthorized");
  }
  if (!is_loopback_peer(peer.address())) {
    co_return plain_text_reply(request, http::status::bad_request,
                               "MCP app proxy is only available to loopback clients");
  }

  CspSources sources;
  sources.connect = query_sources(query, "connect_domains");
  sources.resource = query_sources(query, "resource_domains");
  sources.frame = query_sources(query, "frame_domains");
  sources.base_uri = query_sources(query, "base_uri_domains");
  sources.script = query_sources(query, "script_domains");

  HttpResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  // This page's own URL carries the secret in its query, so it must not leave in a Referer header.
  response.set("referrer-policy", "no-referrer");
  // The guest base URL joins the frame sources; without it the policy would keep the page from
  // showing its nested frame.
  response.body() = render_proxy_page(build_outer_csp(sources, state.guest_base_url));
  response.keep_alive(request.keep_alive());
  // Sets the content length from the body, so it has to come after the body is assigned.
  response.prepare_payload();
  co_return response;
}

}  // namespace zelvo::acp
