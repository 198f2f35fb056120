/*
 * Supplies the default behaviour of Provider on top of a few basic calls. complete and
 * stream_parts both go through stream, while the model listings start from fetch_supported_models
 * and so follow whatever it returns. Recommendations additionally resolve each name in the
 * canonical registry, then filter and sort. Most optional features default to a successful no-op
 * or an empty value, but OAuth setup and credential refresh report an error.
 */
#include "zelvo-provider-types/provider.hpp"

#include <algorithm>
#include <utility>

#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/context_limits.hpp"
#include "zelvo-provider-types/model_name_normalizer.hpp"

namespace zelvo_provider_types {

namespace asio = boost::asio;

namespace {

ProviderError registry_failure(const CanonicalRegistryError& error) {
  return ProviderError::execution_error("Failed to load canonical registry: " + error.message);
}

bool takes_text(const CanonicalModel& record) {
  return std::ranges::find(record.modalities.input, Modality::Text) != record.modalities.input.end();
}

// Gives one info per name in the same order, with duplicates kept.
std::vector<ModelInfo> describe_models(std::string_view provider, const std::vector<std::string>& names) {
  std::vector<ModelInfo> infos;
  infos.reserve(names.size());
  for (const auto& n : names) infos.push_back(canonical_model_info(provider, n));
  return infos;
}

}  // namespace

// Drops known models that take no text or, unless allowed, lack tool calls, then sorts the rest.
// The kept items point into supported and into the looked-up records, so both must stay alive and
// unchanged until the names are copied out.
std::vector<std::string> select_recommended_models(std::span<const std::string> supported, bool include_without_tools,
                                                   const CanonicalRecordLookup& lookup) {
  struct Kept {
    const std::string* name;
    const std::string* date;  // null: undated
  };
  std::vector<Kept> kept;
  kept.reserve(supported.size());
  for (const auto& name : supported) {
    const CanonicalModel* record = lookup(name);
    if (record == nullptr) {
      // A name without a record is kept, since nothing is known against it, and it sorts with the
      // undated models.
      kept.push_back({&name, nullptr});
      continue;
    }
    if (!takes_text(*record)) continue;
    if (!record->tool_call && !include_without_tools) continue;
    kept.push_back({&name, record->release_date ? &*record->release_date : nullptr});
  }
  // If filtering removes everything, the whole input is returned unsorted rather than an empty
  // choice.
  if (kept.empty()) return {supported.begin(), supported.end()};

  // Dated models come before undated ones. Dates compare as text, so year-first dates put the
  // newest first: "2025-04-14" precedes "2024-05-13". Undated names sort alphabetically, and the
  // stable sort leaves models with equal dates in input order.
  std::ranges::stable_sort(kept, [](const Kept& a, const Kept& b) {
    if (a.date && b.date) return *a.date > *b.date;
    if (a.date || b.date) return a.date != nullptr;
    return *a.name < *b.name;
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.name);
  return out;
}

namespace {

// Holds the registry's read lock only for the duration of the call.
std::expected<std::vector<std::string>, ProviderError> recommend_by_registry(std::string_view provider,
                                                                            std::span<const std::string> supported,
                                                                            bool include_without_tools) {
  // Must stay in scope until the selection returns, because the lookup hands out pointers into
  // this registry.
  auto registry = canonical_registry();
  if (!registry) return std::unexpected(registry_failure(registry.error()));
  return select_recommended_models(supported, include_without_tools,
                                   [&](std::string_view model) -> const CanonicalModel* {
                                     auto id = map_to_canonical_model(provider, model, **registry);
                                     // A name that cannot be mapped becomes a null record, which
                                     // the selection keeps rather than treating as a failure.
                                     if (!id) return nullptr;
                                     auto key = split_canonical_id(*id);
                                     return key ? (*registry)->find(key->first, key->second) : nullptr;
                                   });
}

}  // namespace

// --- defaults ----------------------------------------------------------------------------------

std::optional<std::string> Provider::provider_session_id() const { return std::nullopt; }

ProviderResult<void> Provider::load_session(std::string_view) const { co_return std::expected<void, ProviderError>(); }

ProviderResult<MessageStreamPtr> Provider::stream_parts(const ModelConfig& model, std::string_view system_prompt,
                                                        std::span<const Message> head, std::span<const Message> rest,
                                                        std::span<const mcp::Tool> tools) const {
  // The joined copy lives in this coroutine's frame and is destroyed when the call finishes. An
  // implementation of stream must therefore not let the returned stream keep the message span.
  std::vector<Message> joined;
  joined.reserve(head.size() + rest.size());
  joined.insert(joined.end(), head.begin(), head.end());
  joined.insert(joined.end(), rest.begin(), rest.end());
  co_return co_await stream(model, system_prompt, joined, tools);
}

ProviderResult<ProviderReply> Provider::complete(const ModelConfig& model, std::string_view system_prompt,
                                                 std::span<const Message> messages,
                                                 std::span<const mcp::Tool> tools) const {
  auto opened = co_await stream(model, system_prompt, messages, tools);
  // A failure to open the stream is returned here; once it is open, ownership passes to
  // collect_stream, whose result becomes the reply.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await collect_stream(std::move(*opened));
}

asio::awaitable<std::size_t> Provider::context_limit(std::string_view model_name,
                                                     std::optional<std::size_t> configured) const {
  // A configured value is returned as it is, even zero, without consulting the table for this
  // provider.
  if (configured) co_return *configured;
  co_return resolve_context_limit_in_table(ContextLimitTable(name()), model_name, std::nullopt);
}

ProviderRetryConfig Provider::retry_config() const { return {}; }

ProviderResult<std::vector<std::string>> Provider::fetch_supported_models() const {
  // An empty list counts as success. fetch_recommended_models still loads the registry for it, so
  // that call can fail even with no models.
  co_return std::vector<std::string>{};
}

// A listing error is passed on unchanged; otherwise each name is described from the canonical data
// under this provider's name.
ProviderResult<std::vector<ModelInfo>> Provider::fetch_model_infos() const {
  auto names = co_await fetch_supported_models();
  if (!names) co_return std::unexpected(std::move(names.error()));
  co_return describe_models(name(), *names);
}

ProviderResult<ModelInfo> Provider::model_info(std::string_view model_name) const {
  co_return canonical_model_info(name(), model_name);
}

bool Provider::skips_canonical_filtering() const { return false; }

ProviderResult<std::vector<std::string>> Provider::fetch_recommended_models(bool include_without_tools) const {
  auto supported = co_await fetch_supported_models();
  if (!supported) co_return std::unexpected(std::move(supported.error()));
  // The provider's list is returned in its own order, and the registry is not touched, so a
  // registry failure cannot affect this path.
  if (skips_canonical_filtering()) co_return std::move(*supported);

  // An ordinary function call rather than a coroutine, so nothing suspends while the registry is
  // held.
  co_return recommend_by_registry(name(), *supported, include_without_tools);
}

ProviderResult<std::vector<ModelInfo>> Provider::fetch_recommended_model_infos(bool include_without_tools) const {
  auto names = co_await fetch_recommended_models(include_without_tools);
  if (!names) co_return std::unexpected(std::move(names.error()));
  co_return describe_models(name(), *names);
}

ProviderResult<std::optional<std::string>> Provider::map_to_canonical_model(std::string_view model_name) const {
  auto registry = canonical_registry();
  if (!registry) co_return std::unexpected(registry_failure(registry.error()));
  // The namespace qualifier is needed because this member hides the free function of the same
  // name. An unknown model is a success holding no id; only a registry failure is an error.
  co_return zelvo_provider_types::map_to_canonical_model(name(), model_name, **registry);
}

bool Provider::manages_own_context() const { return false; }
bool Provider::runs_external_agent() const { return false; }
bool Provider::receives_agent_tools() const { return true; }

ProviderResult<void> Provider::configure_oauth() const {
  co_return std::unexpected(ProviderError::execution_error("OAuth configuration not supported by this provider"));
}

ProviderResult<void> Provider::refresh_credentials() const {
  co_return std::unexpected(ProviderError::not_implemented("credential refresh not supported by this provider"));
}

// Accepts any mode and ignores it, so callers cannot tell from the result whether the mode had an
// effect.
ProviderResult<void> Provider::update_mode(std::string_view, zelvo::config::ZelvoMode) const {
  co_return std::expected<void, ProviderError>();
}

std::optional<ThinkingEffortState> Provider::thinking_effort_state() const { return std::nullopt; }

// Null means there are no updates to follow, so callers must test the pointer before using it.
std::shared_ptr<ProviderUpdates> Provider::subscribe_updates() const { return nullptr; }

ProviderResult<std::optional<ThinkingEffortState>> Provider::set_thinking_effort(std::string_view) const {
  // Success with no state inside, which matches the empty answer of thinking_effort_state.
  co_return std::optional<ThinkingEffortState>();
}

ProviderResult<void> Provider::apply_model_selection(const ModelConfig&) const {
  co_return std::expected<void, ProviderError>();
}

bool Provider::is_session_independent() const { return true; }

asio::awaitable<void> Provider::close_session(std::string_view) const { co_return; }

bool Provider::agent_handles_tool_confirmations() const { return true; }

// Ignores both arguments and answers false at once, without waiting for anything.
asio::awaitable<bool> Provider::resolve_tool_confirmation(std::string_view, ProviderToolConfirmation) const {
  co_return false;
}

}  // namespace zelvo_provider_types
