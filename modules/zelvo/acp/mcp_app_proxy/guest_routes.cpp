/*
 * Handles the two requests by which an app's page is stored and then fetched. store_guest_content
 * checks the caller, files the HTML and its policy in the GuestStore under a fresh UUID and
 * answers with the URL; serve_guest_content looks that nonce up and sends the page with the policy
 * as a header. The shared GuestStore is the only link between them, so a URL works just as long as
 * the store keeps its entry.
 */
#include "zelvo/acp/mcp_app_proxy/guest_routes.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/acp/mcp_app_proxy/route_replies.hpp"
#include "zelvo/acp/transport/request_checks.hpp"

namespace zelvo::acp {

namespace http = boost::beast::http;

namespace {

struct StoreGuestBody {
  std::string secret;
  std::string html;
  std::optional<std::string> csp;
};

constexpr auto describe(zelvo_common::Described<StoreGuestBody>) {
  using namespace zelvo_common::table;
  return record<StoreGuestBody>("struct StoreGuestBody", required("secret", &StoreGuestBody::secret),
                                required("html", &StoreGuestBody::html), optional("csp", &StoreGuestBody::csp));
}

struct StoreGuestResponse {
  std::string nonce;
  std::string guestUrl;
};

constexpr auto describe(zelvo_common::Described<StoreGuestResponse>) {
  using namespace zelvo_common::table;
  return record<StoreGuestResponse>("struct StoreGuestResponse", required("nonce", &StoreGuestResponse::nonce),
                                    required("guestUrl", &StoreGuestResponse::guestUrl));
}

void write_json(zelvo_common::JsonWriter& w, const StoreGuestResponse& response) {
  zelvo_common::write_described(w, response);
}

// What a header value may hold: tab, and every byte from 0x20 but DEL (bytes of UTF-8 included).
bool is_header_value(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // fail the test against 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte == 0x7F)) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_peer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

boost::asio::awaitable<HttpResponse> store_guest_content(McpAppState state, HttpRequest request,
                                                         boost::asio::ip::tcp::endpoint peer) {
  // The secret travels inside the JSON, so the body has to be parsed before the caller can be
  // checked; a malformed body is therefore refused ahead of a wrong secret.
  auto document = json_request_body(request);
  if (!document) co_return std::move(document.error());
  auto body = zelvo_common::read_described<StoreGuestBody>(*document);
  if (!body) co_return body_record_refusal(request, body.error().with_position(request.body()));

  if (!secret_matches(state.secret_key, body->secret)) {
    co_return plain_text_reply(request, http::status::unauthorized, "Unauthorized");
  }
  if (!is_loopback_peer(peer.address())) {
    co_return plain_text_reply(request, http::status::bad_request,
                               "MCP app guest storage is only available to loopback clients");
  }

  StoreGuestResponse answer{zelvo_common::new_uuid_v4(), {}};
  answer.guestUrl = state.guest_base_url + "/mcp-app-guest?nonce=" + answer.nonce;
  // The nonce is copied because the answer still needs it, while the HTML is moved. A missing csp
  // is stored as an empty string, which serve_guest_content treats as no policy.
  co_await state.guest_store->store(answer.nonce, std::move(body->html), std::move(body->csp).value_or(""));

  HttpResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/json");
  response.body() = zelvo_common::to_compact_json(answer);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  co_return response;
}

boost::asio::awaitable<HttpResponse> serve_guest_content(std::shared_ptr<GuestStore> store, HttpRequest request,
                                                         boost::asio::ip::tcp::endpoint) {
  auto nonce = form_query_value(target_query(request.target()), "nonce");
  if (!nonce) co_return missing_query_parameter(request, "nonce");

  auto entry = co_await store->fetch(std::move(*nonce));
  // An expired nonce gets the same answer as an unknown one, since fetch removes old entries
  // before it looks.
  if (!entry) co_return plain_text_reply(request, http::status::not_found, "Guest content not found");
  // The policy is stored unchecked, so this is where a line break or other control byte is kept
  // out of the response header.
  if (!entry->csp.empty() && !is_header_value(entry->csp)) {
    co_return plain_text_reply(request, http::status::bad_request, "Invalid CSP");
  }

  HttpResponse response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set("referrer-policy", "strict-origin");
  if (!entry->csp.empty()) response.set("content-security-policy", entry->csp);
  // entry is this request's own copy, so moving its HTML leaves the stored page intact for a later
  // request. prepare_payload must follow, as it sets the length headers from the body.
  response.body() = std::move(entry->html);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  co_return response;
}

}  // namespace zelvo::acp
