#pragma once

// The sign-in to an MCP server that asks for OAuth authorisation: what the start of a streamable
// HTTP extension and its step-up recovery use of it. The sign-in takes the server's challenge
// (absent for a sign-in with what is stored), the server and the extension's pre-configured
// client, and gives the server's authorisation: the source of the bearer token of every request,
// which refreshes the token itself. Each server's credentials are stored under the extension's
// name.
//
// This build has no sign-in flow: the default finds nothing stored and refuses every sign-in
// with "OAuth sign-in is not available in this build", so a server that asks for authorisation
// fails to start with its refusal.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension/start_records.hpp"
#include "zelvo/agents/extension/streamable_http_transport.hpp"

namespace zelvo::agents::extension {

// The authorisation of one signed-in server; the transport asks it for the token of each request.
using ServerAuthorization = std::shared_ptr<AccessTokenSource>;

// Why a sign-in or a credential store operation failed.
struct McpOAuthError {
  enum class Kind {
    // This build cannot sign in.
    Unavailable,
    // The sign-in ran and did not give an authorisation.
    Failed,
    // The credential store could not be read or written.
    Storage,
  };
  Kind kind = Kind::Failed;
  std::string message;

  // The message.
  std::string display() const { return message; }
  // The kind and the message, for logs that keep every detail: `Failed("...")`.
  std::string debug() const;
  bool operator==(const McpOAuthError&) const = default;
};

// What the sign-in stored for a server, opaque to everyone else.
struct PersistedCredentials {
  std::string serialized;
  bool operator==(const PersistedCredentials&) const = default;
};

// The credentials of one server.
class McpCredentialStore {
 public:
  virtual ~McpCredentialStore() = default;
  // What is stored; none when nothing is.
  virtual boost::asio::awaitable<std::expected<std::optional<PersistedCredentials>, McpOAuthError>> load() = 0;
  // Forgets what is stored (nothing stored is no failure).
  virtual boost::asio::awaitable<std::expected<void, McpOAuthError>> clear() = 0;
};

// The sign-in flow and the credential stores it keeps.
class McpSignIn {
 public:
  virtual ~McpSignIn() = default;

  // The store of the server known as `name`; reads nothing yet.
  virtual std::shared_ptr<McpCredentialStore> credential_store(const std::string& name) = 0;

  // mcp_oauth_authorize: signs in to the server at `uri` (with its stored credentials, or the
  // browser flow), for the credentials of `name`.
  virtual boost::asio::awaitable<std::expected<ServerAuthorization, McpOAuthError>> authorize(
      std::optional<std::string> challenge, std::string uri, std::string name,
      std::optional<OAuthClientSettings> oauth_client) = 0;
};

// The sign-in of this build: nothing stored, every sign-in refused.
std::shared_ptr<McpSignIn> default_mcp_sign_in();

inline constexpr std::string_view kSignInUnavailable = "OAuth sign-in is not available in this build";

}  // namespace zelvo::agents::extension
