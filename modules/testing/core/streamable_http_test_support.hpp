#pragma once

// For the tests of streamable HTTP extensions: a scripted MCP server over streamable HTTP on
// loopback, whose defaults serve the handshake and an "echo" tool and whose script answers
// whatever a test wants to differ (refusals, expired sessions, event streams), and a sign-in
// whose stored credentials and answers the test sets.

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "testing/http_test_server.hpp"
#include "zelvo/agents/extension/mcp_sign_in.hpp"

namespace zelvo_testing {

// One request as the MCP server saw it.
struct McpHttpSeen {
  std::string method;      // HTTP method
  std::string rpc_method;  // JSON-RPC method of a POST, empty for an answer or another body
  nlohmann::json body;     // the POST's JSON, null otherwise
  std::string session;     // Mcp-Session-Id
  std::string authorization;
  std::string user_agent;
  // The revision an initialize offers.
  std::string protocol_version() const {
    if (rpc_method != "initialize") return {};
    return body["params"].value("protocolVersion", std::string());
  }
  nlohmann::json id() const { return body.is_object() && body.contains("id") ? body["id"] : nlohmann::json(); }
};

inline nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}
inline nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}
inline nlohmann::json text_result(std::string text) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}
inline nlohmann::json log_notification(std::string data) {
  return {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", std::move(data)}}}};
}

inline boost::asio::awaitable<void> respond_json(Exchange& ex, const nlohmann::json& answer,
                                                 std::string session = {}) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
  std::string raw = response_text(200, headers, answer.dump());
  co_await ex.write(std::move(raw));
}

// A refusal with a WWW-Authenticate challenge (none when empty).
inline boost::asio::awaitable<void> respond_refusal(Exchange& ex, int status, std::string challenge) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!challenge.empty()) headers.emplace_back("WWW-Authenticate", std::move(challenge));
  std::string raw = response_text(status, headers, "");
  co_await ex.write(std::move(raw));
}

inline boost::asio::awaitable<void> respond_status(Exchange& ex, int status) {
  std::string raw = response_text(status, {}, "");
  co_await ex.write(std::move(raw));
}

// An event stream of `messages` in order, then its end.
inline boost::asio::awaitable<void> respond_events(Exchange& ex, std::vector<nlohmann::json> messages) {
  co_await ex.start_chunked("text/event-stream");
  for (const auto& message : messages) co_await ex.chunk("data: " + message.dump() + "\n\n");
  co_await ex.end_chunks();
}

// The MCP server. The script sees every request first and returns whether it answered it; the
// defaults answer initialize (protocol "2025-11-25", session and server name numbered from 1:
// "s-1", "example-1"), notifications and answers with 202, GET with 405, DELETE with 200,
// tools/list with the one tool "echo", tools/call of "echo" with "Echo: <message>", and any
// other request with a -32601 error.
class McpHttpServer {
 public:
  using Script = std::function<boost::asio::awaitable<bool>(Exchange&, const McpHttpSeen&)>;

  explicit McpHttpServer(Script script = {})
      : script_(std::move(script)), server_([this](Exchange& ex) -> boost::asio::awaitable<void> {
          McpHttpSeen seen = record(ex);
          if (script_ && co_await script_(ex, seen)) co_return;
          co_await answer_default(ex, seen);
        }) {}

  std::string url() const { return server_.url("/mcp"); }
  int requests() const { return server_.requests.load(); }

  std::vector<McpHttpSeen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<McpHttpSeen> of(std::string_view rpc_method) const {
    std::vector<McpHttpSeen> out;
    for (auto& s : seen()) {
      if (s.rpc_method == rpc_method) out.push_back(s);
    }
    return out;
  }
  int count(std::string_view rpc_method) const { return static_cast<int>(of(rpc_method).size()); }
  // The session each request of that method carried, in order.
  std::vector<std::string> sessions_of(std::string_view rpc_method) const {
    std::vector<std::string> out;
    for (auto& s : of(rpc_method)) out.push_back(s.session);
    return out;
  }

  // The default answer, for scripts that answer only some requests themselves.
  boost::asio::awaitable<void> answer_default(Exchange& ex, const McpHttpSeen& seen) {
    if (seen.method == "GET") {
      co_await respond_status(ex, 405);
      co_return;
    }
    if (seen.method == "DELETE") {
      co_await respond_status(ex, 200);
      co_return;
    }
    if (seen.rpc_method.empty() || !seen.body.contains("id")) {
      co_await respond_status(ex, 202);
      co_return;
    }
    const auto id = seen.id();
    if (seen.rpc_method == "initialize") {
      const int n = ++initializes;
      nlohmann::json result = {{"protocolVersion", "2025-11-25"},
                               {"capabilities", {{"tools", nlohmann::json::object()}}},
                               {"serverInfo", {{"name", "example-" + std::to_string(n)}, {"version", "1.0.0"}}},
                               {"instructions", "use echo"}};
      auto answer = rpc_result(id, std::move(result));
      co_await respond_json(ex, answer, "s-" + std::to_string(n));
      co_return;
    }
    if (seen.rpc_method == "tools/list") {
      nlohmann::json tool = {{"name", "echo"},
                             {"description", "Echoes its message"},
                             {"inputSchema", {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}}}};
      nlohmann::json tools = {{"tools", nlohmann::json::array({tool})}};
      auto answer = rpc_result(id, std::move(tools));
      co_await respond_json(ex, answer);
      co_return;
    }
    if (seen.rpc_method == "tools/call" && seen.body["params"].value("name", "") == "echo") {
      auto message = seen.body["params"]["arguments"].value("message", std::string());
      auto answer = rpc_result(id, text_result("Echo: " + message));
      co_await respond_json(ex, answer);
      co_return;
    }
    auto answer = rpc_error(id, -32601, "Method not found");
    co_await respond_json(ex, answer);
  }

  std::atomic<int> initializes{0};

 private:
  McpHttpSeen record(const Exchange& ex) {
    McpHttpSeen seen;
    seen.method = std::string(ex.request.method_string());
    seen.session = ex.header("Mcp-Session-Id");
    seen.authorization = ex.header("Authorization");
    seen.user_agent = ex.header("User-Agent");
    if (seen.method == "POST") {
      seen.body = nlohmann::json::parse(ex.request.body(), nullptr, false);
      if (seen.body.is_object() && seen.body.contains("method") && seen.body["method"].is_string()) {
        seen.rpc_method = seen.body["method"].get<std::string>();
      }
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    return seen;
  }

  Script script_;
  mutable std::mutex mutex_;
  std::vector<McpHttpSeen> seen_;
  TestServer server_;
};

// What a test connection announces: the client name "zelvo" and a time-out of 20 seconds.
inline zelvo::agents::extension::ConnectionSettings test_connection_settings() {
  zelvo::agents::extension::ConnectionSettings s;
  s.client_name = "zelvo";
  s.timeout = std::chrono::seconds(20);
  s.start_cell = zelvo::agents::extension::make_start_cell();
  return s;
}

// The bearer token of a fixed text.
class StaticToken final : public zelvo::agents::extension::AccessTokenSource {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> access_token() override { co_return token_; }

 private:
  std::string token_;
};

// A sign-in whose store and answers the test sets. Each sign-in takes the next answer: a token
// (the authorisation gives it as the bearer token) or an error; with none left it fails.
class FakeSignIn final : public zelvo::agents::extension::McpSignIn {
 public:
  using McpOAuthError = zelvo::agents::extension::McpOAuthError;
  using OAuthClientSettings = zelvo::agents::extension::OAuthClientSettings;

  struct Call {
    std::optional<std::string> challenge;
    std::string uri;
    std::string name;
    std::optional<OAuthClientSettings> oauth_client;
  };

  bool stored = false;
  bool load_fails = false;
  bool clear_fails = false;
  std::deque<std::expected<std::string, std::string>> answers;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int clears() const { return clears_.load(); }
  std::vector<std::string> stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
  }

  std::shared_ptr<zelvo::agents::extension::McpCredentialStore> credential_store(const std::string& name) override {
    {
      std::lock_guard lock(mutex_);
      stores_.push_back(name);
    }
    return std::make_shared<Store>(this);
  }

  boost::asio::awaitable<std::expected<zelvo::agents::extension::ServerAuthorization, McpOAuthError>> authorize(
      std::optional<std::string> challenge, std::string uri, std::string name,
      std::optional<OAuthClientSettings> oauth_client) override {
    std::optional<std::expected<std::string, std::string>> answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{std::move(challenge), std::move(uri), std::move(name), std::move(oauth_client)});
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
    }
    if (!answer) co_return std::unexpected(McpOAuthError{McpOAuthError::Kind::Failed, "no sign-in scripted"});
    if (!*answer) co_return std::unexpected(McpOAuthError{McpOAuthError::Kind::Failed, answer->error()});
    co_return std::make_shared<StaticToken>(**answer);
  }

 private:
  class Store final : public zelvo::agents::extension::McpCredentialStore {
   public:
    explicit Store(FakeSignIn* owner) : owner_(owner) {}
    boost::asio::awaitable<std::expected<std::optional<zelvo::agents::extension::PersistedCredentials>, McpOAuthError>>
    load() override {
      if (owner_->load_fails) co_return std::unexpected(McpOAuthError{McpOAuthError::Kind::Storage, "store unreadable"});
      if (!owner_->stored) co_return std::optional<zelvo::agents::extension::PersistedCredentials>();
      co_return std::optional(zelvo::agents::extension::PersistedCredentials{"{\"token\":\"stored\"}"});
    }
    boost::asio::awaitable<std::expected<void, McpOAuthError>> clear() override {
      ++owner_->clears_;
      if (owner_->clear_fails) co_return std::unexpected(McpOAuthError{McpOAuthError::Kind::Storage, "store is locked"});
      owner_->stored = false;
      co_return std::expected<void, McpOAuthError>();
    }

   private:
    FakeSignIn* owner_;
  };

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::string> stores_;
  std::atomic<int> clears_{0};
};

}  // namespace zelvo_testing
