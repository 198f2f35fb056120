/*
 * Builds a provider from a declaration in stages: configured values are filled in, the engine and
 * name pick a construction, and that construction checks the declaration, chooses the
 * authentication and assembles endpoint, client and engine. Values must be resolved before
 * anything else, because the endpoint parser and the catalogue lookup both work on the final base
 * URL. Each stage returns its error at once, and the next one runs only on success. The Hugging
 * Face provider made here wraps the OpenAI-compatible engine and adds the declared models to its
 * answers. Its token source keeps a pointer to the configuration store after construction.
 */
#include "zelvo-providers/openai_family/declared_provider.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-providers/catalogue/catalogue_overrides.hpp"
#include "zelvo-providers/openai/openai_provider.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {

namespace {

namespace pt = zelvo_provider_types;
using zelvo::config::Config;
using zelvo::config::ConfigError;
using Json = nlohmann::ordered_json;

// Has no leading slash because it is compared with paths already trimmed by trim_slashes. Where it
// follows other segments, the code puts "/" in front, so that only whole segments match.
constexpr std::string_view kChatCompletions = "chat/completions";

DeclaredProviderError failure(std::string message, std::optional<ProviderError> cause = std::nullopt) {
  return DeclaredProviderError{std::move(message), std::move(cause)};
}

// The result is a view into the caller's text, so that text must outlive it. A text made only of
// slashes gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// A configured value as text: a text as it is, any other JSON value written out.
std::expected<std::optional<std::string>, ConfigError> configured_text(const Config& config,
                                                                       const pt::EnvVarConfig& variable) {
  // Reading as Json accepts a value of any kind: a stored number 8080 becomes "8080" and a stored
  // true becomes "true". A value that is not stored is no error here, which lets the callers go on
  // to the variable's default.
  auto value = variable.secret ? config.get_secret<Json>(variable.name) : config.get_param<Json>(variable.name);
  if (!value) {
    if (value.error().kind() == ConfigError::Kind::NotFound) return std::optional<std::string>();
    return std::unexpected(std::move(value.error()));
  }
  if (value->is_null()) return std::optional<std::string>();
  // Strings are taken out directly because dump() would put quotes around them.
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  return std::optional<std::string>(value->dump());
}

// A secret read as text; none when it is stored as null. The value never enters an error: one
// stored as another kind of value fails with a message that names only the secret.
std::expected<std::optional<std::string>, ConfigError> secret_text(const Config& config, const std::string& name) {
  // Unlike configured_text, a secret that is not stored comes back as a NotFound error. Callers
  // that treat it as merely absent have to test the error's kind.
  auto value = config.get_secret<Json>(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(ConfigError::deserialize("the value of " + name + " is not a text"));
  return std::optional<std::string>(value->get<std::string>());
}

// The token a Hugging Face sign-in gives: here the secret HF_TOKEN. None when it is not stored.
std::expected<std::optional<std::string>, std::string> read_hf_token(const Config& config) {
  auto token = secret_text(config, "HF_TOKEN");
  if (!token) {
    // Not stored and stored as null end up the same for the callers: a successful read without a
    // token. Other failures keep their message.
    if (token.error().kind() == ConfigError::Kind::NotFound) return std::optional<std::string>();
    return std::unexpected(token.error().message());
  }
  return std::move(*token);
}

// The Hugging Face token for every request, read again each time (a sign-in may have renewed it).
class HfTokenAuth final : public AuthProvider {
 public:
  explicit HfTokenAuth(const Config& config) : config_(&config) {}

  boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> get_auth_header()
      const override {
    // The lambda copies the store pointer instead of capturing this, so the work handed to
    // run_blocking does not refer to the HfTokenAuth object.
    auto read = [config = config_] { return read_hf_token(*config); };
    auto token = co_await zelvo_common::run_blocking(std::move(read));
    if (!token) co_return std::unexpected(std::move(token.error()));
    // The token can disappear after the provider was built. The request then fails with the same
    // message that the construction gives.
    if (!*token) co_return std::unexpected(std::string(kHuggingFaceTokenMissing));
    co_return std::pair<std::string, std::string>("Authorization", "Bearer " + **token);
  }

 private:
  const Config* config_;
};

std::expected<void, DeclaredProviderError> command_auth_unavailable(const DeclarativeProviderConfig& declaration) {
  if (!declaration.auth) return {};
  return std::unexpected(failure("Provider '" + declaration.name +
                                 "': command-based authentication (`auth.command`) is not available in this build"));
}

// The client of a declared endpoint: base URL, authentication, time-out and TLS settings, then the
// session-id header, the query pairs and the declared headers.
std::expected<ApiClient, DeclaredProviderError> declared_client(const DeclarativeProviderConfig& declaration,
                                                                const DeclaredEndpoint& endpoint, ApiAuth auth,
                                                                std::optional<ProviderTlsConfig> tls) {
  // The default name must remain a valid header name: the error branch below quotes the override,
  // which has a value only when the declaration gave one.
  auto session_header = session_id_header_decorator(declaration.session_id_header_override.value_or("agent-session-id"));
  if (!session_header) {
    return std::unexpected(failure("invalid HTTP header name: " +
                                   zelvo_common::debug_quoted(*declaration.session_id_header_override)));
  }
  auto client = api_client_with_timeout(endpoint.base_url, std::move(auth), declared_timeout(declaration), std::move(tls));
  if (!client) return std::unexpected(failure(client.error().text()));
  // Each step consumes the client and returns the extended one, so the earlier variable must not
  // be used again. Adding the declared headers comes last and is the step of this chain that can
  // fail.
  ApiClient with_query = std::move(*client).with_request_decorator(std::move(*session_header)).with_query(endpoint.query);
  auto with_headers = std::move(with_query).with_headers(declaration.headers.value_or(HeaderMap{}));
  if (!with_headers) return std::unexpected(failure(with_headers.error().text()));
  return std::move(*with_headers);
}

// The checks both constructions run first, in this order.
std::expected<void, DeclaredProviderError> declaration_checks(const DeclarativeProviderConfig& declaration) {
  // The order decides which message is reported when a declaration has several problems: missing
  // static models first, then conflicting credential sources, then command authentication.
  if (auto checked = check_static_models(declaration); !checked) return std::unexpected(failure(checked.error()));
  if (auto exclusive = validate_credential_sources(declaration); !exclusive) {
    return std::unexpected(failure(exclusive.error()));
  }
  return command_auth_unavailable(declaration);
}

// The engine over the declared endpoint, named after the declaration, streaming unless it says
// otherwise.
std::expected<std::shared_ptr<OpenAiCompatibleProvider>, DeclaredProviderError> declared_engine(
    const DeclarativeProviderConfig& declaration, ApiAuth auth, std::optional<ProviderTlsConfig> tls) {
  auto endpoint = declared_endpoint(declaration.base_url, declaration.base_path);
  if (!endpoint) return std::unexpected(failure(std::move(endpoint.error())));
  auto client = declared_client(declaration, *endpoint, std::move(auth), std::move(tls));
  if (!client) return std::unexpected(std::move(client.error()));
  // The client already holds the origin and the query pairs, so only the path prefix is still
  // needed from the endpoint.
  return std::make_shared<OpenAiCompatibleProvider>(std::move(*client), declaration.name, endpoint->path_prefix,
                                                    declaration.supports_streaming.value_or(true));
}

}  // namespace

std::expected<std::string, std::string> expand_env_placeholders(std::string_view text,
                                                                std::span<const pt::EnvVarConfig> variables,
                                                                const Config& config) {
  std::string out(text);
  for (const auto& variable : variables) {
    const std::string placeholder = "${" + variable.name + "}";
    // A variable whose placeholder does not occur is not even looked up, so a required one that is
    // unset causes no failure in that case.
    if (out.find(placeholder) == std::string::npos) continue;
    auto value = configured_text(config, variable);
    if (!value) return std::unexpected(value.error().message());
    std::optional<std::string> replacement = std::move(*value);
    if (!replacement) replacement = variable.default_value;
    if (!replacement) {
      if (variable.required) return std::unexpected("Required environment variable " + variable.name + " is not set");
      // An optional variable without value or default leaves its placeholder in the text.
      continue;
    }
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // cannot loop forever. With HOST set to "local", "x/${HOST}/v1" has the placeholder at 2; its
    // 7 characters become 5, and the next search starts at 7. A later variable's placeholder
    // inside an inserted value is still expanded, because each variable searches the whole current
    // text.
    for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + replacement->size())) {
      out.replace(at, placeholder.size(), *replacement);
    }
  }
  return out;
}

std::expected<void, std::string> resolve_declared_config_values(DeclarativeProviderConfig& declaration,
                                                                const Config& config) {
  if (declaration.env_vars) {
    // The declaration is changed only after the whole expansion succeeded, so a failure leaves its
    // base URL untouched.
    auto base_url = expand_env_placeholders(declaration.base_url, *declaration.env_vars, config);
    if (!base_url) return std::unexpected(std::move(base_url.error()));
    declaration.base_url = std::move(*base_url);
    for (const auto& variable : *declaration.env_vars) {
      if (!variable.name.ends_with("_STREAMING")) continue;
      auto value = configured_text(config, variable);
      // A failed read counts as no value here, so the default applies instead of ending the
      // resolution as it does for the base URL.
      std::optional<std::string> text = value ? std::move(*value) : std::nullopt;
      if (!text) text = variable.default_value;
      // Only the exact text "true" turns streaming on; "True" or "1" turns it off. With several
      // such variables the last one that has a value or default wins, and with none the declared
      // setting stays.
      if (text) declaration.supports_streaming = *text == "true";
    }
  }
  // After the placeholders: a resolved address can match a catalogue definition's.
  inherit_catalogue_overrides(declaration);
  return {};
}

std::expected<void, std::string> check_static_models(const DeclarativeProviderConfig& declaration) {
  // dynamic_models is optional, and the comparison holds only for an explicit false. A declaration
  // that leaves it out passes even without models.
  if (declaration.models.empty() && declaration.dynamic_models == false) {
    return std::unexpected("Provider '" + declaration.name +
                           "' has dynamic_models: false but no static models listed; at least one entry in `models` "
                           "is required.");
  }
  return {};
}

std::chrono::seconds declared_timeout(const DeclarativeProviderConfig& declaration) {
  return declaration.timeout_seconds ? std::chrono::seconds(*declaration.timeout_seconds) : kDefaultApiTimeout;
}

std::expected<DeclaredEndpoint, std::string> declared_endpoint(std::string_view base_url,
                                                               const std::optional<std::string>& base_path) {
  // parse_uri requires a scheme, so a bare "host/v1" is rejected. The parsed view points into
  // base_url and does not own its characters.
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return std::unexpected("Invalid base URL '" + std::string(base_url) + "': " + parsed.error().message());
  const boost::urls::url_view url = *parsed;

  // The origin is put together from scheme, host and port alone, so user information and a
  // fragment in the declared URL are not carried over.
  std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    // A port that is the scheme's default is dropped: https with 443 gives no suffix, while https
    // with 8443 keeps ":8443". For other schemes the 0 stands for no known default, so a port such
    // as 443 is written out.
    const std::uint16_t default_port = url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : 0;
    if (url.port_number() != default_port) origin += ":" + std::string(url.port());
  }

  DeclaredEndpoint endpoint;
  if (url.has_query()) {
    boost::urls::encoding_opts form;
    // Makes "+" decode to a space as in form encoding, so "q=a+b" yields the value "a b". Repeated
    // keys stay separate pairs in their written order.
    form.space_as_plus = true;
    for (const auto& param : url.params(form)) endpoint.query.emplace_back(param.key, param.value);
  }

  // Without a base path, the URL's own path becomes part of the base URL and the prefix stays
  // empty. A trailing "chat/completions" is cut off: "/v1/chat/completions/" is trimmed to 19
  // characters, of which 19 - 16 - 1 = 2 remain, giving the origin plus "/v1". A path that is just
  // "chat/completions" leaves the bare origin.
  if (!base_path) {
    const std::string_view path = trim_slashes(url.encoded_path());
    endpoint.base_url = origin;
    if (path.ends_with(std::string("/") + std::string(kChatCompletions))) {
      endpoint.base_url += "/" + std::string(path.substr(0, path.size() - kChatCompletions.size() - 1));
    } else if (!path.empty() && path != kChatCompletions) {
      endpoint.base_url += "/" + std::string(path);
    }
    return endpoint;
  }
  // A given base path replaces the path of the URL, of which only origin and query are kept.
  // "/v1/chat/completions" gives the prefix "v1/", and "chat/completions" alone or an empty base
  // path gives no prefix.
  endpoint.base_url = origin;
  std::string_view rest = trim_slashes(*base_path);
  if (rest.ends_with(std::string("/") + std::string(kChatCompletions))) {
    rest.remove_suffix(kChatCompletions.size() + 1);
  } else if (rest == kChatCompletions) {
    rest = {};
  }
  // The closing slash belongs to the prefix, since the request path follows it directly.
  if (!rest.empty()) endpoint.path_prefix = std::string(rest) + "/";
  return endpoint;
}

pt::ProviderResult<pt::MessageStreamPtr> HuggingFaceProvider::stream(const pt::ModelConfig& model,
                                                                     std::string_view system_prompt,
                                                                     std::span<const pt::Message> messages,
                                                                     std::span<const pt::mcp::Tool> tools) const {
  auto reply = co_await engine_->stream(model, system_prompt, messages, tools);
  co_return reply;
}

pt::ProviderResult<std::vector<std::string>> HuggingFaceProvider::fetch_supported_models() const {
  std::vector<std::string> declared;
  if (static_models_) {
    for (const auto& model : *static_models_) declared.push_back(model.name);
  }
  // An explicit false answers from the declaration without a request. An unset value asks the
  // endpoint, as true does.
  if (dynamic_models_ == false) co_return declared;
  auto listed = co_await engine_->fetch_supported_models();
  if (!listed) {
    // The listing error is dropped when declared models can stand in for it, and reported only
    // when there are none.
    if (!declared.empty()) co_return declared;
    co_return std::unexpected(std::move(listed.error()));
  }
  for (auto& name : declared) {
    // The endpoint's names keep their order and the missing declared ones follow: listed a, b and
    // declared b, c give a, b, c. The search includes names just appended, so a model declared
    // twice is added once.
    if (std::find(listed->begin(), listed->end(), name) == listed->end()) listed->push_back(std::move(name));
  }
  co_return std::move(*listed);
}

boost::asio::awaitable<std::size_t> HuggingFaceProvider::context_limit(std::string_view model_name,
                                                                       std::optional<std::size_t> configured) const {
  // Declared limits are consulted only when the caller passes none. The loop does not stop at a
  // match, so the last entry with that name and a limit counts, and entries without a limit are
  // passed over.
  if (!configured && static_models_) {
    for (const auto& model : *static_models_) {
      if (model.name == model_name && model.context_limit) configured = model.context_limit;
    }
  }
  auto limit = co_await Provider::context_limit(model_name, configured);
  co_return limit;
}

pt::ProviderResult<void> HuggingFaceProvider::refresh_credentials() const {
  auto refreshed = co_await engine_->refresh_credentials();
  co_return refreshed;
}

DeclaredProviderResult huggingface_from_definition(DeclarativeProviderConfig declaration,
                                                   std::optional<ProviderTlsConfig> tls, const Config& config) {
  // This construction does not fill in placeholders itself, so the declaration has to be resolved
  // before it is passed in.
  if (auto checked = declaration_checks(declaration); !checked) return std::unexpected(std::move(checked.error()));

  ApiAuth auth = ApiAuth::none();
  if (!declaration.auth && declaration.requires_auth) {
    bool have_key = false;
    if (!declaration.api_key_env.empty()) {
      auto key = secret_text(config, declaration.api_key_env);
      // Only a missing secret lets the code go on to the Hugging Face token; any other read error
      // ends the construction. A secret stored as null also falls through, by the test that
      // follows.
      if (!key && key.error().kind() != ConfigError::Kind::NotFound) {
        return std::unexpected(failure(key.error().message()));
      }
      if (key && *key) {
        // This key is copied into the client once, so a later change in the store has no effect on
        // a provider already built. The token source below reads the store again instead.
        auth = ApiAuth::bearer_token(std::move(**key));
        have_key = true;
      }
    }
    if (!have_key) {
      // The token is read here only to fail early when there is none. Its value is not kept.
      auto token = read_hf_token(config);
      if (!token) return std::unexpected(failure(std::move(token.error())));
      if (!*token) return std::unexpected(failure(std::string(kHuggingFaceTokenMissing)));
      auth = ApiAuth::provider(std::make_shared<HfTokenAuth>(config));
    }
  }

  auto engine = declared_engine(declaration, std::move(auth), std::move(tls));
  if (!engine) return std::unexpected(std::move(engine.error()));
  std::optional<std::vector<pt::ModelInfo>> static_models;
  // Moving the models out has to wait until the checks and the engine are done, as both read the
  // declaration. An empty list becomes no list.
  if (!declaration.models.empty()) static_models = std::move(declaration.models);
  return std::make_shared<HuggingFaceProvider>(std::move(*engine), std::move(static_models),
                                               declaration.dynamic_models);
}

bool huggingface_definition_configured(const DeclarativeProviderConfig& declaration, const Config& config) {
  // Resolving writes into the declaration, so it works on a copy and the caller's stays as it was.
  DeclarativeProviderConfig resolved = declaration;
  // The answer is only yes or no: a failed resolution or secret read counts as not configured, and
  // its message is dropped.
  if (!resolve_declared_config_values(resolved, config)) return false;
  if (!resolved.requires_auth || resolved.auth) return true;
  if (!resolved.api_key_env.empty()) {
    auto key = secret_text(config, resolved.api_key_env);
    return key && key->has_value();
  }
  auto token = read_hf_token(config);
  return token && token->has_value();
}

DeclaredProviderResult openai_compatible_from_definition(DeclarativeProviderConfig declaration,
                                                         std::optional<ProviderTlsConfig> tls, const Config& config) {
  auto made = openai_provider_from_custom_definition(std::move(declaration), tls, config);
  // The cause travels along with the message, so the caller can still tell which provider error
  // was behind it.
  if (!made) return std::unexpected(failure(std::move(made.error().message), std::move(made.error().cause)));
  return std::shared_ptr<pt::Provider>(std::move(*made));
}

DeclaredProviderResult declared_provider_create(DeclarativeProviderConfig declaration,
                                                std::optional<ProviderTlsConfig> tls, const Config& config) {
  // Resolution runs before the engine is looked at, so an unset required variable is reported even
  // for an engine that is not available.
  if (auto resolved = resolve_declared_config_values(declaration, config); !resolved) {
    return std::unexpected(failure(std::move(resolved.error())));
  }
  // Either field is enough, so a declaration with its own name still gets the special construction
  // through its catalogue id. The lambda refers to the declaration and must be called before that
  // is moved away.
  const auto named = [&](std::string_view id) {
    return declaration.name == id || declaration.catalog_provider_id == id;
  };
  switch (declaration.engine) {
    case ProviderEngine::Ollama:
      return std::unexpected(failure("Provider '" + declaration.name +
                                     "': the ollama engine is not available in this build"));
    case ProviderEngine::Anthropic:
      return std::unexpected(failure("Provider '" + declaration.name +
                                     "': the anthropic engine is not available in this build"));
    case ProviderEngine::OpenAi:
      // OpenAi is the one engine that leaves the switch; the name tests below then choose between
      // its constructions.
      break;
  }
  if (named("huggingface")) return huggingface_from_definition(std::move(declaration), std::move(tls), config);
  if (named("ollama_cloud")) {
    return std::unexpected(failure("Provider '" + declaration.name +
                                   "': the ollama_cloud engine is not available in this build"));
  }
  return openai_compatible_from_definition(std::move(declaration), std::move(tls), config);
}

}  // namespace zelvo_providers
