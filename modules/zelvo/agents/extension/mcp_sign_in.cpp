/*
 * Stands in for a sign-in flow: its store loads as empty and clears with success, while its
 * authorize returns an Unavailable error whatever the arguments. Callers therefore go through
 * their ordinary failure path and need no special case. Neither class keeps state, so one shared
 * instance serves all callers.
 */
#include "zelvo/agents/extension/mcp_sign_in.hpp"

#include <utility>

namespace zelvo::agents::extension {

std::string McpOAuthError::debug() const {
  std::string_view kind_name = "Failed";
  switch (kind) {
    case Kind::Unavailable:
      kind_name = "Unavailable";
      break;
    case Kind::Failed:
      kind_name = "Failed";
      break;
    case Kind::Storage:
      kind_name = "Storage";
      break;
  }
  std::string out(kind_name);
  out += "(\"";
  // Quotes and backslashes get a backslash so that the closing quote stays recognisable: the
  // message a"b of kind Failed gives Failed("a\"b").
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

namespace {

class NothingStored final : public McpCredentialStore {
 public:
  boost::asio::awaitable<std::expected<std::optional<PersistedCredentials>, McpOAuthError>> load() override {
    // A success that holds an empty optional: having nothing stored is not a Storage error.
    co_return std::optional<PersistedCredentials>();
  }
  boost::asio::awaitable<std::expected<void, McpOAuthError>> clear() override { co_return std::expected<void, McpOAuthError>(); }
};

class UnavailableSignIn final : public McpSignIn {
 public:
  std::shared_ptr<McpCredentialStore> credential_store(const std::string&) override {
    return std::make_shared<NothingStored>();
  }
  boost::asio::awaitable<std::expected<ServerAuthorization, McpOAuthError>> authorize(
      std::optional<std::string>, std::string, std::string, std::optional<OAuthClientSettings>) override {
    co_return std::unexpected(McpOAuthError{McpOAuthError::Kind::Unavailable, std::string(kSignInUnavailable)});
  }
};

}  // namespace

std::shared_ptr<McpSignIn> default_mcp_sign_in() {
  // Built by the first call and kept until the program ends, so later calls share the same object.
  static const auto sign_in = std::make_shared<UnavailableSignIn>();
  return sign_in;
}

}  // namespace zelvo::agents::extension
