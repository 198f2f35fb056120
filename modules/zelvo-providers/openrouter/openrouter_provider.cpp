/*
 * Serves chat turns and model queries for OpenRouter. A turn merges configured parameters into the
 * model settings, builds and adjusts the body, posts it with retries and hands the response to the
 * shared chat-completions reply stream. If the service rejects the request because reasoning is
 * mandatory, the turn may be repeated once with low effort. The model list sits in a mutex-guarded
 * cache that feeds both the recommended models and the context-limit lookup. A factory reads the
 * key, host and parameters from the configuration and assembles the client.
 */
#include "zelvo-providers/openrouter/openrouter_provider.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/prompt_cache.hpp"
#include "zelvo-provider-types/provider_retry.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo-providers/http_status.hpp"
#include "zelvo-providers/metadata/openrouter_metadata.hpp"
#include "zelvo-providers/openai_family/reply_stream.hpp"
#include "zelvo-providers/openrouter/openrouter_request.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {

namespace pt = zelvo_provider_types;
using nlohmann::ordered_json;
using pt::MessageStreamPtr;
using pt::ProviderError;
using pt::ProviderResult;

namespace {

// Where the service's dashboard sends people who want to know what the requests come from.
constexpr std::string_view kReferer = "https://pelloran.example";
constexpr std::string_view kChatPath = "api/v1/chat/completions";
constexpr std::string_view kModelsPath = "api/v1/models";

std::shared_ptr<spdlog::logger> openrouter_log() { return zelvo_common::log_target("zelvo_providers::openrouter"); }
std::shared_ptr<spdlog::logger> context_limit_log() {
  return zelvo_common::log_target("zelvo_provider_types::context_limit");
}

// The JSON library stores signed and unsigned integers as different types, hence the two tests.
// 8192 is accepted, while -1, 8192.0 and "8192" all give none.
std::optional<std::uint64_t> non_negative_integer(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A model whose supported_parameters is missing or not an array counts as having no tools, so it
// is recommended only when the caller asks for such models too.
bool lists_tools(const ordered_json& model) {
  auto it = model.find("supported_parameters");
  if (it == model.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [](const ordered_json& p) { return p.is_string() && p == "tools"; });
}

// Matches the id exactly, variant suffix included. The pointer aims into the shared list, so the
// caller must keep its list alive while using it.
const OpenRouterModel* find_model(const OpenRouterModelList& list, std::string_view id) {
  for (const auto& m : *list) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// A limit of 0 is read as unknown, not as an empty context.
std::optional<std::size_t> positive(std::optional<std::size_t> limit) {
  if (limit && *limit > 0) return limit;
  return std::nullopt;
}

// Accepts a null model, so the result of find_model can be passed straight in.
std::optional<std::size_t> positive_length(const OpenRouterModel* model) {
  if (!model || !model->context_length || *model->context_length == 0) return std::nullopt;
  return static_cast<std::size_t>(*model->context_length);
}

// OPENROUTER_PARAMETERS: an object, or a text holding one; set nowhere gives none.
std::expected<std::optional<ordered_json>, std::string> read_parameters(const zelvo::config::Config& config) {
  auto value = config.get_param<ordered_json>("OPENROUTER_PARAMETERS");
  if (!value) {
    // Only an unset parameter, or a null one below, counts as none; other read failures are
    // reported so that a broken setting is not silently ignored.
    if (value.error().kind() == zelvo::config::ConfigError::Kind::NotFound) return std::nullopt;
    return std::unexpected("OPENROUTER_PARAMETERS cannot be read: " + value.error().message());
  }
  if (value->is_null()) return std::nullopt;
  if (value->is_string()) {
    // Parsing runs without exceptions, so malformed text comes back as a discarded value. The text
    // {"top_k": 5} is accepted, while [1] is valid JSON but still refused because it is not an
    // object.
    auto parsed = ordered_json::parse(value->get<std::string>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return std::unexpected(std::string("OPENROUTER_PARAMETERS must be a JSON object"));
    }
    return parsed;
  }
  if (!value->is_object()) return std::unexpected(std::string("OPENROUTER_PARAMETERS must be a JSON object"));
  return std::move(*value);
}

}  // namespace

std::expected<OpenRouterModelList, ProviderError> read_openrouter_models(const ordered_json& reply) {
  if (reply.is_object()) {
    // The error member is looked at before data, and its presence alone decides: a reply carrying
    // both is a failure, whatever the list holds.
    if (auto error = reply.find("error"); error != reply.end()) {
      std::string message = "unknown error";
      if (error->is_object()) {
        if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      }
      return std::unexpected(ProviderError::request_failed("OpenRouter API returned an error: " + message));
    }
    if (auto data = reply.find("data"); data != reply.end() && data->is_array()) {
      auto list = std::make_shared<std::vector<OpenRouterModel>>();
      for (const auto& element : *data) {
        // Elements that are not objects or lack a text id are skipped instead of failing the whole
        // list, so an empty list is a possible success.
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        OpenRouterModel model;
        model.id = id->get<std::string>();
        if (auto length = element.find("context_length"); length != element.end()) {
          model.context_length = non_negative_integer(*length);
        }
        model.supports_tools = lists_tools(element);
        list->push_back(std::move(model));
      }
      return list;
    }
  }
  return std::unexpected(ProviderError::usage_error("Missing data field in JSON response"));
}

// Cuts at the last colon, and only when lower-case letters alone follow it. "vendor/model:free"
// gives "vendor/model", while "vendor/model:v2", "vendor/model:" and a name without a colon give
// none.
std::optional<std::string> strip_model_variant(std::string_view model_id) {
  const auto colon = model_id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto suffix = model_id.substr(colon + 1);
  if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::nullopt;
  }
  return std::string(model_id.substr(0, colon));
}

OpenRouterProvider::OpenRouterProvider(ApiClient client, std::optional<ordered_json> parameters,
                                       SessionIdSource session_id_source, std::function<Clock::time_point()> clock)
    : api_client_(std::move(client)),
      parameters_(std::move(parameters)),
      session_id_source_(std::move(session_id_source)),
      clock_(std::move(clock)) {}

ProviderResult<OpenRouterModelList> OpenRouterProvider::fetch_openrouter_models() const {
  auto sent = co_await api_get(api_client_, std::string(kModelsPath));
  if (!sent) {
    co_return std::unexpected(
        ProviderError::request_failed("Failed to fetch models from OpenRouter API: " + sent.error().display()));
  }
  auto body = co_await read_response_json(std::move(*sent));
  if (!body) {
    co_return std::unexpected(
        ProviderError::request_failed("Failed to parse OpenRouter API response as JSON: " + body.error().to_string()));
  }
  co_return read_openrouter_models(*body);
}

ProviderResult<OpenRouterModelList> OpenRouterProvider::fetch_openrouter_models_cached() const {
  // The lock is held across the fetch, so callers arriving meanwhile wait and then find the new
  // entry instead of each sending a request of their own.
  auto guard = co_await cache_mutex_.lock();
  // The stored result may be an error, which is then repeated to callers until it expires.
  if (cache_ && cache_->expires > clock_()) co_return cache_->result;
  auto fetched = co_await zelvo_common::run_with_timeout(kOpenRouterListTimeout, fetch_openrouter_models());
  std::expected<OpenRouterModelList, ProviderError> result =
      fetched ? std::move(*fetched)
              : std::unexpected(ProviderError::request_failed("Timed out fetching models from OpenRouter API"));
  // Takes the old entry out so that its list can be reused. Each branch below stores a new entry,
  // which the final return depends on.
  auto previous = std::exchange(cache_, std::nullopt);
  // The clock is read again after the fetch, so the time spent waiting does not shorten the new
  // entry's lifetime.
  const auto now = clock_();
  if (result) {
    cache_ = CacheEntry{std::move(result), now + kOpenRouterListLifetime};
  } else if (previous && previous->result) {
    // An expired but good list survives a failed refresh and is served as a success for the
    // shorter-term failure lifetime, after which a fetch is tried again. Only this warning shows
    // that the refresh failed.
    openrouter_log()->warn("Failed to refresh OpenRouter models; keeping the previous list: {}",
                           result.error().to_string());
    cache_ = CacheEntry{std::move(previous->result), now + kOpenRouterFailureLifetime};
  } else {
    // With no good list to fall back on, the error itself is cached, which holds off further
    // fetches until the failure lifetime has passed.
    cache_ = CacheEntry{std::move(result), now + kOpenRouterFailureLifetime};
  }
  co_return cache_->result;
}

ProviderResult<std::vector<std::string>> OpenRouterProvider::fetch_recommended_models(bool include_without_tools) const {
  auto list = co_await fetch_openrouter_models_cached();
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::vector<std::string> ids;
  for (const auto& m : **list) {
    // Ids are copied out, so the sort below leaves the shared cached list as it is.
    if (include_without_tools || m.supports_tools) ids.push_back(m.id);
  }
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

// Sources are tried in order: the configured value, an exact canonical record, the service's list,
// the canonical record behind a variant, the list entry of the base id, then the fallback. An
// exact canonical match answers without touching the network.
boost::asio::awaitable<std::size_t> OpenRouterProvider::context_limit(std::string_view model_name,
                                                                      std::optional<std::size_t> configured) const {
  if (configured) co_return *configured;
  const std::string model(model_name);
  const auto found = pt::canonical_model_lookup_with_variant(name(), model);
  // A match that needed a variant suffix is not exact; the service's own listing gets to speak
  // first in that case.
  const bool exact = found.model && !found.variant_suffix;
  const auto canonical_limit = found.model ? positive(static_cast<std::size_t>(found.model->limit.context)) : std::nullopt;
  // Repeats the lookup by plain name and skips a limit of 0, ending at the fixed constant when
  // nothing usable is found.
  auto fallback = [&] {
    auto record = pt::canonical_model_lookup(name(), model);
    if (record && record->limit.context > 0) return static_cast<std::size_t>(record->limit.context);
    return kOpenRouterFallbackContextLimit;
  };
  if (exact) {
    if (canonical_limit) co_return *canonical_limit;
    co_return fallback();
  }
  auto list = co_await fetch_openrouter_models_cached();
  if (!list) {
    context_limit_log()->warn("Context-limit discovery failed; falling back (provider={}, model={}, error={})", name(),
                              model, list.error().to_string());
    co_return fallback();
  }
  // A listed length of 0 ends the search at the fallback. Only a model that is unlisted, or listed
  // without a usable number, goes on to the steps below.
  if (const auto* listed = find_model(*list, model); listed && listed->context_length) {
    if (auto length = positive_length(listed)) co_return *length;
    co_return fallback();
  }
  if (found.model && found.variant_suffix) {
    if (canonical_limit) co_return *canonical_limit;
    co_return fallback();
  }
  // Reached only when no canonical record matched. For "vendor/model:free", the length listed for
  // "vendor/model" is used.
  if (auto base = strip_model_variant(model)) {
    if (auto length = positive_length(find_model(*list, *base))) co_return *length;
  }
  co_return fallback();
}

ProviderResult<MessageStreamPtr> OpenRouterProvider::stream(const pt::ModelConfig& model,
                                                            std::string_view system_prompt,
                                                            std::span<const pt::Message> messages,
                                                            std::span<const pt::mcp::Tool> tools) const {
  std::string session_id;
  // The source is asked anew on each turn; with no source or no id, the text stays empty and the
  // body gets no session fields.
  if (session_id_source_) session_id = session_id_source_().value_or("");
  // From here on settings replaces model throughout, so the merged parameters reach the body, the
  // prompt-cache check, the reasoning step, the log and the extra headers.
  const pt::ModelConfig settings = parameters_ ? pt::merge_request_params(model, *parameters_) : model;

  auto built = pt::chat::create_openai_request(settings, system_prompt, messages, tools,
                                               pt::ImageFormat::OpenAi, true);
  if (!built) co_return std::unexpected(ProviderError::request_failed("Failed to create request: " + built.error()));
  ordered_json body = std::move(*built);
  if (body.is_object() && !session_id.empty()) {
    body["user"] = session_id;
    body["session_id"] = session_id;
  }
  const std::string& model_id = settings.model_name;
  if (pt::prompt_cache_style("openrouter", model_id) == 0 && !pt::prompt_cache_disabled(settings)) {
    pt::apply_prompt_cache_marks(body);
  }
  if (model_id.size() >= 13 && model_id.starts_with("google/gemini")) {
    openrouter::rewrite_gemini_refs(body);
    openrouter::attach_reasoning_details(body, messages);
  }
  // The flag is kept because the repeat further down is allowed only when it is set; otherwise a
  // rejection over reasoning goes straight to the caller.
  const bool reasoning_off = openrouter::map_openrouter_reasoning(body, settings);
  // Asks OpenRouter to report usage with the reply, replacing any usage member already in the
  // body.
  if (body.is_object()) body["usage"] = ordered_json{{"include", true}};

  // Opened after the last change to the body, so that the entry records what is actually posted.
  auto opened = co_await pt::request_log_write_request(settings, body);
  if (!opened) co_return std::unexpected(ProviderError::execution_error(std::move(opened.error())));
  std::optional<RequestLogWriter> log = std::move(*opened);

  // body is captured by reference, so the changed reasoning setting is picked up when this same
  // function runs again for the repeat. The request object is built afresh each time, because
  // posting consumes it.
  auto attempt = [this, &body, &settings]() -> ProviderResult<ProviderResponse> {
    ApiRequest request = api_request_new(api_client_, std::string(kChatPath));
    if (settings.extra) {
      for (const auto& [header, value] : *settings.extra) {
        // A header that cannot be added fails the attempt before anything is sent.
        if (auto added = request.header(header, value); !added) co_return std::unexpected(added.error().to_provider_error());
      }
    }
    auto sent = co_await request_post_json(std::move(request), body);
    if (!sent) co_return std::unexpected(sent.error().to_provider_error());
    auto judged = co_await handle_status(std::move(*sent));
    co_return judged;
  };
  auto response = co_await pt::with_retry(*this, attempt);
  // The error kind alone also covers unrelated failures, so the text is checked as well. This
  // branch runs at most once per turn: a second rejection falls through to the error return below.
  if (!response && reasoning_off && response.error().kind() == pt::ProviderErrorKind::RequestFailed &&
      response.error().to_string().find("Reasoning is mandatory") != std::string::npos) {
    (void)request_log_write_error(log, response.error());
    // Replaces the whole reasoning member, so nothing the earlier mapping put there remains.
    body["reasoning"] = ordered_json{{"effort", "low"}};
    auto reopened = co_await pt::request_log_write_request(settings, body);
    if (!reopened) co_return std::unexpected(ProviderError::execution_error(std::move(reopened.error())));
    log.reset();  // the first entry is filed with its error
    // Opening may succeed without yielding an entry; log then stays empty and the repeat goes on
    // unlogged.
    if (*reopened) log.emplace(std::move(**reopened));
    response = co_await pt::with_retry(*this, attempt);
  }
  if (!response) {
    (void)request_log_write_error(log, response.error());
    co_return std::unexpected(std::move(response.error()));
  }
  // The entry now belongs to the stream, which writes to it as the caller reads the items and
  // releases it at the end.
  co_return into_message_stream(std::move(*response), std::move(log));
}

std::expected<std::shared_ptr<OpenRouterProvider>, std::string> openrouter_provider_from_config(
    const zelvo::config::Config& config, std::optional<ProviderTlsConfig> tls) {
  auto key = config.get_secret<std::string>("OPENROUTER_API_KEY");
  if (!key) return std::unexpected(key.error().message());
  auto host = config.get_param<std::string>("OPENROUTER_HOST");
  // Without a readable host the default is used, whereas a missing key or unusable parameters stop
  // the construction.
  std::string base = host ? *host : std::string(kOpenRouterDefaultHost);
  auto parameters = read_parameters(config);
  if (!parameters) return std::unexpected(std::move(parameters.error()));

  auto client = api_client_with_default_timeout(std::move(base), ApiAuth::bearer_token(std::move(*key)), std::move(tls));
  if (!client) return std::unexpected(client.error().display());
  HeaderMap headers;
  headers.emplace("HTTP-Referer", std::string(kReferer));
  headers.emplace("X-Title", "zelvo");
  headers.emplace("X-OpenRouter-Categories", "cli-agent,productivity");
  // Each step consumes the client and returns the next one, so the earlier variables must not be
  // used after their move.
  auto with_headers = std::move(*client).with_headers(headers);
  if (!with_headers) return std::unexpected(with_headers.error().display());
  auto decorator = session_id_header_decorator();
  ApiClient finished = std::move(*with_headers).with_request_decorator(std::move(*decorator));
  // A function is passed instead of an id, so one provider can serve several sessions and each
  // turn looks up the one current at that moment.
  return std::make_shared<OpenRouterProvider>(std::move(finished), std::move(*parameters),
                                              [] { return zelvo_common::current_session_id(); });
}

}  // namespace zelvo_providers
