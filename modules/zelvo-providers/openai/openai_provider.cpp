/*
 * Turns configuration values or a declared definition into an OpenAI-style provider, and sends its
 * requests. Both routes work out an origin, a base path, a credential and headers, build an API
 * client from them and pack the result into a settings object that the provider takes over. The
 * provider's methods then read those settings without changing them; what they learn about context
 * limits goes into a cache held by shared pointer. Responses pass through the status check before
 * use, and failures travel as ProviderError values. Payload requests are also wrapped in
 * with_retry, while model listings are tried once here.
 */
#include "zelvo-providers/openai/openai_provider.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/provider_retry.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo-providers/openai_family/declared_provider.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using zelvo_provider_types::ProviderError;
using zelvo_provider_types::ProviderErrorKind;

namespace {

spdlog::logger& openai_log() {
  // Looked up on first use and then kept, so the returned reference stays valid.
  static const auto logger = zelvo_common::log_target("zelvo_providers::openai");
  return *logger;
}

// Removes the whole run of slashes: "/api//" gives "/api", and "/" gives empty text, which the
// callers treat as no path.
std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view strip_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

// A base URL after scheme completion, as parsed.
struct ParsedBaseUrl {
  std::string origin;  // scheme "://" authority
  std::string path;    // as written (percent-encoded)
  QueryPairs query;    // form-decoded
};

std::expected<ParsedBaseUrl, std::string> parse_url_parts(std::string_view normalised) {
  // parse_uri requires a scheme, so callers pass the text through normalize_base_url first. The
  // parsed parts are views into that text, which is why each one is copied into the result.
  auto parsed = boost::urls::parse_uri(normalised);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::unexpected(std::string("empty host"));
  ParsedBaseUrl out;
  out.origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
  out.path = std::string(parsed->encoded_path());
  if (parsed->has_query()) {
    // Order and duplicates are kept. A parameter without "=" gets an empty value, so "?a&b=1"
    // becomes ("a", "") and ("b", "1").
    for (auto param : parsed->params()) out.query.emplace_back(param.key, param.has_value ? param.value : "");
  }
  return out;
}

bool is_official_host(std::string_view host_text) {
  auto parsed = boost::urls::parse_uri(host_text);
  // Host text without a scheme counts as not official. Even "example.com:443" gets no further,
  // since it reads as a scheme with no authority.
  if (!parsed || !parsed->has_authority()) return false;
  const std::string host = zelvo_common::ascii_lower(parsed->host_name());
  // The dot makes the suffix match whole labels: if the official name were "example.com",
  // "eu.example.com" would match and "myexample.com" would not. Lower-casing comes first because
  // host names ignore case.
  return host == kOpenAiOfficialHostName || host.ends_with("." + std::string(kOpenAiOfficialHostName));
}

// A setting read through the configuration; any failure counts as not set.
std::optional<std::string> text_param(const zelvo::config::Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// As with text_param, a failed read looks the same as an absent secret, so callers can't report
// why it failed.
std::optional<std::string> text_secret(const zelvo::config::Config& config, std::string_view key) {
  auto value = config.get_secret<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An empty key counts as no key, so no bearer header with an empty token is sent.
ApiAuth bearer_or_none(const std::optional<std::string>& key) {
  if (key && !key->empty()) return ApiAuth::bearer_token(*key);
  return ApiAuth::none();
}

}  // namespace

// --- host and base path -----------------------------------------------------------------------------

std::string normalize_base_url(std::string_view text) {
  const std::string_view trimmed = zelvo_common::trim_whitespace(text);
  if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);
  // The host ends at the first "/" or "?". npos is the largest value, so min picks whichever mark
  // is present, and the whole text is taken when neither is.
  std::string_view host = trimmed.substr(0, std::min(trimmed.find('/'), trimmed.find('?')));
  // An IPv6 host contains colons itself, so its brackets mark the end: "[::1]:8080" gives "::1".
  // For other hosts the first colon starts the port.
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host.substr(0, host.find(':'));
  }
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0";
  return std::string(local ? "http" : "https") + "://" + std::string(trimmed);
}

std::expected<OpenAiHostSetting, std::string> parse_base_url(std::string_view text) {
  const std::string normalised = normalize_base_url(text);
  auto parts = parse_url_parts(normalised);
  if (!parts) return std::unexpected("Invalid OPENAI_BASE_URL '" + normalised + "': " + parts.error());
  OpenAiHostSetting setting;
  setting.query_params = std::move(parts->query);
  const std::string path = strip_trailing_slashes(parts->path);
  if (path.empty() || path == "/v1") {
    setting.host = std::move(parts->origin);
    setting.versioned_default = true;
  } else if (path.ends_with("/v1")) {
    setting.host = parts->origin + path.substr(0, path.size() - 3);
    setting.versioned_default = true;
  } else {
    setting.host = parts->origin + path;
    setting.versioned_default = false;
  }
  return setting;
}

std::expected<OpenAiHostSetting, std::string> resolve_openai_host(const zelvo::config::Config& config) {
  // OPENAI_HOST in the environment wins over a base URL from any source, and is used as written,
  // without parsing.
  if (auto host = platform::get_env("OPENAI_HOST")) return OpenAiHostSetting{*host, {}, true, false};
  if (auto base_url = text_param(config, "OPENAI_BASE_URL")) {
    const auto trimmed = zelvo_common::trim_whitespace(*base_url);
    // A blank base URL counts as not set and falls through to the host setting, whereas one that
    // can't be parsed is an error.
    if (!trimmed.empty()) {
      auto setting = parse_base_url(trimmed);
      if (!setting) return setting;
      // Tells openai_provider_create to take the base path from the environment alone.
      setting->from_base_url = true;
      return setting;
    }
  }
  // Reached only when the environment has no OPENAI_HOST, so a host found here comes from another
  // configuration source and ranks below a base URL.
  auto host = text_param(config, "OPENAI_HOST");
  return OpenAiHostSetting{host.value_or(std::string(kOpenAiDefaultHost)), {}, true, false};
}

// Completes the path of a declared base URL, without a leading slash: an empty path gives the
// default, "/api/v4/" gives "api/v4/chat/completions" and "/openai" gives
// "openai/v1/chat/completions".
std::string derive_chat_completions_path(std::string_view url_path) {
  const std::string_view p = strip_leading_slashes(url_path);
  const std::string t = strip_trailing_slashes(p);
  if (t.empty()) return std::string(kOpenAiDefaultBasePath);
  // A path that already names the endpoint is returned from p, not t, so its trailing slash
  // survives.
  if (t.ends_with("chat/completions")) return std::string(p);
  const std::string_view last = std::string_view(t).substr(t.rfind('/') == std::string::npos ? 0 : t.rfind('/') + 1);
  // A version segment is "v" followed by digits alone: "v1" and "v12" qualify, "v" and "v1beta" do
  // not.
  const bool version = last.size() >= 2 && last[0] == 'v' &&
                       std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (version) return t + "/chat/completions";
  return t + "/v1/chat/completions";
}

SessionIdSource current_session_id_source() {
  // Providers share this one function object. The session id is looked up when the function is
  // called, not when a provider is built, so a long-lived provider follows the current session.
  static const SessionIdSource source = std::make_shared<const std::function<std::optional<std::string>()>>(
      [] { return zelvo_common::current_session_id(); });
  return source;
}

// --- construction -------------------------------------------------------------------------------------

std::expected<OpenAiProviderSettings, OpenAiSetupError> openai_provider_from_definition(
    DeclarativeProviderConfig definition, const std::optional<ProviderTlsConfig>& tls,
    const zelvo::config::Config& config) {
  if (auto checked = check_static_models(definition); !checked) {
    return std::unexpected(OpenAiSetupError{std::move(checked.error()), std::nullopt});
  }
  std::optional<std::vector<ModelInfo>> models;
  // The check above must run before this move empties the definition's list. An empty list stays
  // nullopt, which later makes the service the only source of model names.
  if (!definition.models.empty()) models = std::move(definition.models);
  if (auto checked = validate_credential_sources(definition); !checked) {
    return std::unexpected(OpenAiSetupError{std::move(checked.error()), std::nullopt});
  }
  std::optional<std::string> key;
  if (!definition.api_key_env.empty()) {
    // A key that can't be read stops the setup only if the definition requires authentication;
    // otherwise the provider is built without a credential.
    auto read = config.get_secret<std::string>(definition.api_key_env);
    if (read) {
      key = std::move(*read);
    } else if (definition.requires_auth) {
      return std::unexpected(OpenAiSetupError{"key resolver failed: " + read.error().message(),
                                              ProviderError::missing_api_key(definition.api_key_env)});
    }
  }
  auto parts = parse_url_parts(normalize_base_url(definition.base_url));
  if (!parts) {
    return std::unexpected(
        OpenAiSetupError{"Invalid base URL '" + definition.base_url + "': " + parts.error(), std::nullopt});
  }
  // An explicit base_path replaces the path of the base URL completely; the two are not joined.
  std::string base_path = definition.base_path ? std::string(strip_leading_slashes(*definition.base_path))
                                               : derive_chat_completions_path(parts->path);
  // The client receives the origin alone, because the URL's path has already gone into base_path
  // and would otherwise appear twice.
  auto client = api_client_with_timeout(parts->origin, bearer_or_none(key), declared_timeout(definition), tls);
  if (!client) return std::unexpected(OpenAiSetupError{client.error().text(), std::nullopt});
  if (!parts->query.empty()) *client = std::move(*client).with_query(std::move(parts->query));
  if (definition.headers) {
    auto with = std::move(*client).with_headers(*definition.headers);
    if (!with) return std::unexpected(OpenAiSetupError{with.error().text(), std::nullopt});
    // with_headers consumed the old client, so the new one has to be put back before the client is
    // used again.
    client.emplace(std::move(*with));
  }
  OpenAiProviderSettings settings(std::move(*client));
  settings.base_path = std::move(base_path);
  settings.custom_headers = definition.headers;
  // A definition that says nothing about streaming is taken to support it.
  settings.supports_streaming = definition.supports_streaming.value_or(true);
  settings.name = definition.name;
  settings.models = std::move(models);
  settings.model_overrides = std::move(definition.model_overrides);
  settings.default_context_limit = definition.default_context_limit;
  settings.skip_canonical_filtering = definition.skip_canonical_filtering;
  settings.preserves_thinking = definition.preserves_thinking;
  settings.dynamic_models = definition.dynamic_models;
  return settings;
}

std::expected<std::shared_ptr<OpenAiProvider>, OpenAiSetupError> openai_provider_from_custom_definition(
    DeclarativeProviderConfig definition, const std::optional<ProviderTlsConfig>& tls,
    const zelvo::config::Config& config) {
  auto session_header =
      session_id_header_decorator(definition.session_id_header_override.value_or("agent-session-id"));
  if (!session_header) {
    // Reading the override here relies on the built-in name "agent-session-id" being a valid
    // header name, so that a failure can only come from an override.
    return std::unexpected(OpenAiSetupError{
        "invalid HTTP header name: " + zelvo_common::debug_quoted(*definition.session_id_header_override), std::nullopt});
  }
  // Both values are saved now because the definition is moved into the next call.
  const bool command_auth = definition.auth.has_value();
  const std::string name = definition.name;
  auto settings = openai_provider_from_definition(std::move(definition), tls, config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A sign-in command's token source is not part of this build: refuse rather than send the
  // requests without the credential the definition asks for.
  if (command_auth) {
    return std::unexpected(OpenAiSetupError{
        "Provider '" + name + "': command-based authentication (`auth.command`) is not available in this build",
        std::nullopt});
  }
  // The session header is added to the finished client, after the definition's own headers.
  settings->api_client = std::move(settings->api_client).with_request_decorator(std::move(*session_header));
  settings->session_id_source = current_session_id_source();
  return finalize_openai_provider(std::move(*settings));
}

std::shared_ptr<OpenAiProvider> finalize_openai_provider(OpenAiProviderSettings settings) {
  return std::make_shared<OpenAiProvider>(std::move(settings));
}

std::expected<std::shared_ptr<OpenAiProvider>, OpenAiSetupError> openai_provider_create(
    const zelvo::config::Config& config, const std::optional<ProviderTlsConfig>& tls) {
  auto host = resolve_openai_host(config);
  if (!host) return std::unexpected(OpenAiSetupError{std::move(host.error()), std::nullopt});
  // A base URL from OPENAI_BASE_URL goes with a base path from the environment only, so that a
  // path stored for another host is not joined to it.
  std::optional<std::string> base_path =
      host->from_base_url ? platform::get_env("OPENAI_BASE_PATH") : text_param(config, "OPENAI_BASE_PATH");
  // Completes what parse_base_url split: a host that had its "/v1" removed, or was given without a
  // path, gets it back here.
  if (!base_path) base_path = host->versioned_default ? "v1/chat/completions" : "chat/completions";

  // A missing key is not an error: the client is then built without authentication, which suits
  // local servers that need none.
  const auto key = text_secret(config, "OPENAI_API_KEY");
  std::optional<HeaderMap> custom_headers;
  if (auto text = text_secret(config, "OPENAI_CUSTOM_HEADERS")) custom_headers = parse_custom_headers(*text);
  const auto organization = text_param(config, "OPENAI_ORGANIZATION");
  const auto project = text_param(config, "OPENAI_PROJECT");
  std::uint64_t timeout_seconds = 600;
  // A timeout that is absent or doesn't read as an unsigned number leaves the 600 seconds in
  // place.
  if (auto value = config.get_param_as("OPENAI_TIMEOUT", zelvo_common::read_u64)) timeout_seconds = *value;

  auto client =
      api_client_with_timeout(host->host, bearer_or_none(key), std::chrono::seconds(timeout_seconds), tls);
  if (!client) return std::unexpected(OpenAiSetupError{client.error().text(), std::nullopt});
  if (auto decorator = session_id_header_decorator("agent-session-id")) {
    *client = std::move(*client).with_request_decorator(std::move(*decorator));
  }
  *client = std::move(*client).with_query(host->query_params);
  std::vector<std::pair<std::string, std::string>> headers;
  if (organization) headers.emplace_back("OpenAI-Organization", *organization);
  if (project) headers.emplace_back("OpenAI-Project", *project);
  // Custom headers go in after the organization and project headers, in the order they were
  // parsed.
  if (custom_headers) headers.insert(headers.end(), custom_headers->begin(), custom_headers->end());
  for (const auto& [name, value] : headers) {
    auto with = std::move(*client).with_header(name, value);
    // One rejected header ends the setup, rather than building a provider that lacks a header the
    // user asked for.
    if (!with) return std::unexpected(OpenAiSetupError{with.error().text(), std::nullopt});
    client.emplace(std::move(*with));
  }

  OpenAiProviderSettings settings(std::move(*client));
  settings.base_path = std::move(*base_path);
  settings.organization = organization;
  settings.project = project;
  settings.custom_headers = std::move(custom_headers);
  settings.official_endpoint = is_official_host(host->host);
  // Derived from the host alone: OpenAI's own endpoint turns this off, and any other host speaking
  // the same protocol turns it on.
  settings.preserves_thinking = !settings.official_endpoint;
  settings.session_id_source = current_session_id_source();
  return finalize_openai_provider(std::move(settings));
}

// --- the provider ----------------------------------------------------------------------------------

OpenAiProvider::OpenAiProvider(OpenAiProviderSettings settings)
    : settings_(std::move(settings)),
      context_limit_cache_(std::make_shared<zelvo_provider_types::ContextLimitCache>()) {}

// Worked out from the base path on each call, so a provider under a custom prefix looks for its
// model list there too.
std::string OpenAiProvider::models_path() const {
  return endpoint_path_from_base_path(settings_.base_path, "models", "v1/models");
}

asio::awaitable<std::size_t> OpenAiProvider::context_limit(std::string_view model_name,
                                                           std::optional<std::size_t> configured) const {
  // Collects the limits known without a request: exact names from the model list, patterns from
  // the overrides, then the default. A limit of zero is left out, so it counts as unknown.
  zelvo_provider_types::ContextLimitTable table(settings_.name);
  if (settings_.models) {
    for (const auto& model : *settings_.models) {
      if (model.context_limit && *model.context_limit > 0) table.exact_names.emplace(model.name, *model.context_limit);
    }
  }
  for (const auto& o : settings_.model_overrides) {
    if (o.context_limit && *o.context_limit > 0) table.patterns.emplace_back(o.pattern, *o.context_limit);
  }
  if (settings_.default_context_limit && *settings_.default_context_limit > 0) {
    table.default_limit = settings_.default_context_limit;
  }
  std::string model(model_name);
  // The model name is captured by value because the original is moved into the call below. The
  // provider is captured by pointer and must stay alive until the awaited call ends.
  zelvo_provider_types::ContextLimitDiscovery discover = [this, model] { return discover_context_limit(model); };
  // This copy of the shared pointer keeps the cache alive while the coroutine is suspended.
  auto cache = context_limit_cache_;
  const std::size_t limit = co_await zelvo_provider_types::context_limit_with_discovery(
      configured, table, std::move(model), *cache, std::move(discover));
  co_return limit;
}

ProviderResult<std::optional<std::size_t>> OpenAiProvider::discover_context_limit(std::string model_name) const {
  auto sent = co_await api_get(settings_.api_client, models_path());
  if (!sent) co_return std::unexpected(sent.error().to_provider_error());
  // A service without a model listing is an ordinary case, so 404 means "no limit known" and not a
  // failure.
  if (sent->http.status == 404) co_return std::optional<std::size_t>();
  auto listing = co_await handle_json_response(std::move(*sent));
  if (!listing) {
    const auto* failed = listing.error().get_if<ProviderError::RequestFailed>();
    // Recognised by the wording of the message, so rewording it in handle_json_response would
    // break this branch. A success status with a non-JSON body, such as a web page, is taken to
    // mean that the endpoint does not exist.
    if (failed && failed->message.find("not valid JSON") != std::string::npos) {
      co_return std::unexpected(ProviderError::endpoint_not_found(listing.error().to_string()));
    }
    co_return std::unexpected(std::move(listing.error()));
  }
  co_return context_limit_from_model_listing(*listing, model_name);
}

// Reads the model's meta.n_ctx: {"data":[{"id":"a","meta":{"n_ctx":8192}}]} gives 8192 for "a".
// Any missing or wrongly typed level gives nullopt, not an exception.
std::optional<std::size_t> context_limit_from_model_listing(const ordered_json& listing, std::string_view model_name) {
  if (!listing.is_object()) return std::nullopt;
  const auto data = listing.find("data");
  if (data == listing.end() || !data->is_array()) return std::nullopt;
  const ordered_json* entry = nullptr;
  for (const auto& element : *data) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == model_name) {
      entry = &element;
      break;
    }
  }
  // A lone entry is accepted whatever its id, so a server that lists its one model under another
  // name still yields a limit.
  if (!entry && data->size() == 1) entry = &(*data)[0];
  // The type is checked again because the lone entry may be one that the loop skipped as not an
  // object.
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto meta = entry->find("meta");
  if (meta == entry->end() || !meta->is_object()) return std::nullopt;
  const auto n_ctx = meta->find("n_ctx");
  if (n_ctx == meta->end()) return std::nullopt;
  if (n_ctx->is_number_unsigned()) return static_cast<std::size_t>(n_ctx->get<std::uint64_t>());
  // The parser stores non-negative integers as unsigned, so this branch serves values built in
  // code as signed. Negative numbers, fractions and strings give nullopt.
  if (n_ctx->is_number_integer() && n_ctx->get<std::int64_t>() >= 0) {
    return static_cast<std::size_t>(n_ctx->get<std::int64_t>());
  }
  return std::nullopt;
}

ProviderResult<std::vector<std::string>> OpenAiProvider::fetch_openai_models() const {
  auto sent = co_await api_get(settings_.api_client, models_path());
  if (!sent) co_return std::unexpected(sent.error().to_provider_error());
  // Status and body are handled separately here, not through handle_json_response, so that a body
  // that isn't JSON can be reported as EndpointNotFound, the kind fetch_supported_models looks
  // for.
  auto judged = co_await handle_status(std::move(*sent));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  auto body = co_await judged->http.read_body(kProviderBodyLimit);
  if (!body) co_return std::unexpected(ProviderError::network_error("Failed to read response body: " + body.error().message));
  auto listing = parse_one_json_value(*body);
  if (!listing) {
    co_return std::unexpected(ProviderError::endpoint_not_found("Response body is not valid JSON: " + listing.error()));
  }
  if (listing->is_object()) {
    // Some services answer with a success status and an error object in the body. A null "error"
    // is accepted as no error; anything else is reported as an authentication failure.
    if (auto error = listing->find("error"); error != listing->end() && !error->is_null()) {
      std::string message = "unknown error";
      // An error that is not an object, such as plain text, keeps the message "unknown error".
      if (error->is_object()) {
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      }
      co_return std::unexpected(ProviderError::authentication(std::move(message)));
    }
  }
  auto ids = openai_model_ids(*listing);
  co_return ids;
}

ProviderResult<std::vector<std::string>> OpenAiProvider::fetch_supported_models() const {
  // Without a predefined list there is nothing to fall back on, so a failed request is returned as
  // it is.
  if (!settings_.models) {
    auto fetched = co_await fetch_openai_models();
    co_return fetched;
  }
  std::vector<std::string> names;
  for (const auto& model : *settings_.models) names.push_back(model.name);
  // Only a value equal to false skips the request and answers from the predefined list.
  if (settings_.dynamic_models == false) co_return names;
  auto fetched = co_await fetch_openai_models();
  if (fetched) co_return fetched;
  // A missing endpoint is the one failure the predefined list covers. Others, such as a refused
  // key or a network error, are returned so that the list doesn't hide them.
  if (fetched.error().kind() == ProviderErrorKind::EndpointNotFound) {
    openai_log().debug("Models endpoint not implemented for provider '{}' ({}), using predefined list", settings_.name,
                       fetched.error().to_string());
    co_return names;
  }
  co_return fetched;
}

ProviderResult<std::vector<ModelInfo>> OpenAiProvider::fetch_model_infos() const {
  auto names = co_await fetch_supported_models();
  if (!names) co_return std::unexpected(std::move(names.error()));
  std::vector<ModelInfo> infos;
  infos.reserve(names->size());
  for (const auto& name : *names) {
    // The predefined entry takes precedence, the first one if a name occurs twice; other names get
    // canonical data. The result has one entry per name, in the same order.
    const ModelInfo* listed = nullptr;
    if (settings_.models) {
      for (const auto& model : *settings_.models) {
        if (model.name == name) {
          listed = &model;
          break;
        }
      }
    }
    infos.push_back(listed ? *listed : zelvo_provider_types::canonical_model_info(settings_.name, name));
  }
  co_return infos;
}

ProviderResult<void> OpenAiProvider::refresh_credentials() const {
  // The namespace must be written out, because inside the class the bare name would find this
  // member function instead.
  auto refreshed = co_await zelvo_providers::refresh_credentials(settings_.api_client);
  if (!refreshed) co_return std::unexpected(ProviderError::authentication(refreshed.error().text()));
  co_return std::expected<void, ProviderError>();
}

ProviderResult<ProviderResponse> OpenAiProvider::send_with_retry(OpenAiRequestKind kind, const ordered_json& payload,
                                                                 const ModelConfig& model) const {
  // The Responses endpoint is derived from the base path, while other kinds post to the base path
  // itself.
  const std::string path = kind == OpenAiRequestKind::Responses
                               ? endpoint_path_from_base_path(settings_.base_path, "responses", "v1/responses")
                               : settings_.base_path;
  // Each attempt builds a new request, because post_json consumes it. The captured references stay
  // valid since this coroutine waits for with_retry to finish; the caller must keep payload and
  // model alive until then.
  auto attempt = [this, &path, &payload, &model]() -> asio::awaitable<std::expected<ProviderResponse, ProviderError>> {
    ApiRequest request(settings_.api_client, path);
    if (model.extra) {
      for (const auto& [name, value] : *model.extra) {
        // The model's extra entries are sent as headers, and one that is rejected fails the
        // attempt before anything is sent.
        if (auto added = request.header(name, value); !added) {
          co_return std::unexpected(added.error().to_provider_error());
        }
      }
    }
    auto sent = co_await std::move(request).post_json(payload);
    if (!sent) co_return std::unexpected(sent.error().to_provider_error());
    // The status is judged inside the attempt, so that with_retry receives an HTTP failure as an
    // error and not as a response.
    auto judged = co_await handle_status(std::move(*sent));
    co_return judged;
  };
  auto result = co_await zelvo_provider_types::with_retry(*this, std::move(attempt));
  co_return result;
}

}  // namespace zelvo_providers
