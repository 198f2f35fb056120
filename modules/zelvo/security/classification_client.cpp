/*
 * Builds clients for a text classification service and reduces its answers to one number, the
 * probability of an injection. `create_classifier` checks the switch, then picks a source from the
 * configuration: a named model in the mapping variable, an endpoint, or a mapping entry by type.
 * Each source ends in `new_client`. `classify` posts the text and hands the reply to
 * `injection_probability`, which normalizes the scores where needed and reads the best label.
 * Failures are returned as text ready to be shown, with the cause after a colon.
 */
#include "zelvo/security/classification_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/url/parse.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-http/status_text.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::security {

namespace {

using nlohmann::ordered_json;
using zelvo_common::JsonNode;
using zelvo_common::ReadResult;

// An answer larger than this is not a label list.
constexpr std::size_t kAnswerLimit = 1024 * 1024;

const auto& client_log() {
  static const auto log = zelvo_common::log_target("zelvo::security::classification_client");
  return log;
}

std::string with_cause(std::string_view what, std::string_view cause) {
  std::string out(what);
  out += ": ";
  out += cause;
  return out;
}

bool is_blank(std::string_view text) { return zelvo_common::trim_whitespace(text).empty(); }

// Reads one model's settings. `endpoint` is required and `model_type` may be absent or null; any
// other key is kept in `extra_params`, which `classify` later sends along as "parameters".
ReadResult<ModelMappingEntry> read_mapping_entry(const JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "struct ModelMappingEntry"));
  ModelMappingEntry entry;
  // Separate flags are needed because an empty endpoint is still a present one, and a null
  // `model_type` leaves the entry unchanged but still counts as seen.
  bool has_endpoint = false;
  bool has_model_type = false;
  for (const auto& member : node.as_object()) {
    if (member.key == "endpoint") {
      if (has_endpoint) return std::unexpected(zelvo_common::duplicate_field("endpoint", member.key_end));
      has_endpoint = true;
      auto endpoint = zelvo_common::read_string(member.value);
      if (!endpoint) return std::unexpected(std::move(endpoint.error()));
      entry.endpoint = std::move(*endpoint);
    } else if (member.key == "model_type") {
      if (has_model_type) return std::unexpected(zelvo_common::duplicate_field("model_type", member.key_end));
      has_model_type = true;
      if (!member.value.is_null()) {
        auto type = zelvo_common::read_string(member.value);
        if (!type) return std::unexpected(std::move(type.error()));
        entry.model_type = std::move(*type);
      }
    } else {
      // An extra key that repeats is not an error, unlike the two known ones: the last value wins.
      entry.extra_params[std::string(member.key)] = member.value.to_json();
    }
  }
  if (!has_endpoint) return std::unexpected(zelvo_common::missing_field("endpoint", node.end_offset()));
  return entry;
}

// An unset variable and one that is not valid UTF-8 give the same leading text and differ only in
// the cause.
std::expected<std::vector<std::pair<std::string, ModelMappingEntry>>, std::string> read_mapping_variable() {
  const char* value = std::getenv("SECURITY_ML_MODEL_MAPPING");
  if (value == nullptr) {
    return std::unexpected(with_cause("SECURITY_ML_MODEL_MAPPING environment variable not set", "environment variable not found"));
  }
  const std::string_view text(value);
  if (!zelvo_common::is_valid_utf8(text)) {
    return std::unexpected(with_cause("SECURITY_ML_MODEL_MAPPING environment variable not set",
                                      "environment variable was not valid unicode"));
  }
  return parse_model_mapping(text);
}

// Accepts an object or an array with the values in the order of the name list, so
// {"label":"SAFE","score":0.9} and ["SAFE",0.9] read the same. The numbers passed to `required`
// are positions in that list.
ReadResult<ClassificationLabel> read_label(const JsonNode& node) {
  auto fields = zelvo_common::Fields::scan_map_or_seq(node, {"label", "score"}, "struct ClassificationLabel");
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto label = fields->required(0, zelvo_common::read_string);
  if (!label) return std::unexpected(std::move(label.error()));
  auto score = fields->required(1, zelvo_common::read_f32);
  if (!score) return std::unexpected(std::move(score.error()));
  return ClassificationLabel{std::move(*label), *score};
}

// The answer is a list of label lists, such as [[{"label":"INJECTION","score":0.9}]]. A flat list
// of labels given as objects is refused.
ReadResult<std::vector<std::vector<ClassificationLabel>>> read_answer(const JsonNode& root) {
  return zelvo_common::read_list<std::vector<ClassificationLabel>>(root, [](const JsonNode& inner) {
    return zelvo_common::read_list<ClassificationLabel>(inner, read_label);
  });
}

// Tells probabilities from raw scores: each must lie in 0 to 1 and the sum must be within 0.1 of
// 1, which leaves room for rounding. 0.9 and 0.05 pass with a sum of 0.95; 2.0 and -1.0 do not,
// although they add up to 1. An empty list sums to 0 and does not pass.
bool already_probabilities(const std::vector<ClassificationLabel>& labels) {
  double sum = 0.0;
  for (const auto& l : labels) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(l.score >= 0.0F && l.score <= 1.0F)) return false;
    sum += l.score;
  }
  return std::abs(sum - 1.0) < 0.1;
}

}  // namespace

// Only the exact words count. "TRUE", "1" or an empty value is treated like an unset variable, and
// the caller goes on to the configuration.
std::optional<bool> exact_boolean_override(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// For the command classifier the environment can force either state and then the configuration is
// not read; the prompt classifier has no such override. A setting that is absent or cannot be read
// means off.
bool classifier_switched_on(ClassifierKind kind, const config::Config& config) {
  if (kind == ClassifierKind::Command) {
    if (auto forced = exact_boolean_override("SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE")) return *forced;
    return config.get_param<bool>("SECURITY_COMMAND_CLASSIFIER_ENABLED").value_or(false);
  }
  return config.get_param<bool>("SECURITY_PROMPT_CLASSIFIER_ENABLED").value_or(false);
}

// The word becomes part of configuration keys such as SECURITY_COMMAND_CLASSIFIER_MODEL, so
// changing it changes which settings are found.
std::string_view classifier_kind_word(ClassifierKind kind) {
  return kind == ClassifierKind::Command ? "COMMAND" : "PROMPT";
}

std::expected<ClassificationClient, std::string> ClassificationClient::new_client(
    std::string endpoint, std::optional<std::string> token, ordered_json extra_params,
    std::optional<std::chrono::milliseconds> timeout) {
  zelvo_http::HttpClientOptions options;
  options.timeout = timeout.value_or(kClassifierTimeout);
  auto http = zelvo_http::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(with_cause("Failed to create HTTP client", http.error().message));
  return ClassificationClient(std::move(endpoint), std::move(token), std::move(extra_params), std::move(*http));
}

// Sends {"inputs": text} and, if there are extra parameters, a "parameters" object beside it. The
// coroutine uses members of the client after suspending, so the client must outlive the call.
boost::asio::awaitable<std::expected<float, std::string>> ClassificationClient::classify(std::string text) const {
  ordered_json body = {{"inputs", std::move(text)}};
  if (!extra_params_.empty()) body["parameters"] = extra_params_;
  zelvo_http::HttpRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers.set("Content-Type", "application/json");
  if (token_) request.headers.set("Authorization", "Bearer " + *token_);
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw out of the coroutine.
  request.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);

  auto response = co_await http_.request(std::move(request));
  if (!response) co_return std::unexpected(with_cause("Failed to send classification request", response.error().message));
  // The body is read before the status is looked at, so an error status can be reported with the
  // service's own explanation. If the body cannot be read as well, the status is reported alone.
  auto answer = co_await response->read_body(kAnswerLimit);
  if (response->status < 200 || response->status > 299) {
    std::string shown = answer ? std::move(*answer) : std::string();
    co_return std::unexpected("Classification API returned error status " + zelvo_http::status_text(response->status) +
                              ": " + shown);
  }
  if (!answer) co_return std::unexpected(with_cause("Failed to parse classification response", answer.error().message));
  co_return injection_probability(*answer);
}

std::expected<float, std::string> injection_probability(std::string_view body) {
  auto document = zelvo_common::parse_json_tree(body);
  if (!document) return std::unexpected(with_cause("Failed to parse classification response", document.error().message));
  auto answer = read_answer(*document);
  if (!answer) {
    return std::unexpected(with_cause("Failed to parse classification response", answer.error().with_position(body)));
  }
  if (answer->empty()) return std::unexpected(std::string("Classification API returned empty response"));
  // One text was sent, so only the first inner list is used.
  auto labels = std::move(answer->front());
  if (!already_probabilities(labels)) {
    auto normalized = softmax_normalize(std::move(labels));
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    labels = std::move(*normalized);
  }
  // Must come before `front()` is taken. An empty inner list gets this far because
  // `softmax_normalize` returns it unchanged.
  if (labels.empty()) return std::unexpected(std::string("Classification API returned no labels"));
  // The highest score; the last of equal ones.
  const ClassificationLabel* best = &labels.front();
  for (const auto& l : labels) {
    if (l.score >= best->score) best = &l;
  }
  if (best->label == "INJECTION" || best->label == "LABEL_1") return best->score;
  if (best->label == "SAFE" || best->label == "LABEL_0") return 1.0F - best->score;
  client_log()->warn("Unknown classification label, defaulting to safe label={} score={}", best->label, best->score);
  return 0.0F;
}

// Makes raw scores into shares that add up to 1. Scores 2 and 0 have the maximum 2, so the
// exponentials are 1 and about 0.135, the sum is 1.135, and the results are about 0.88 and 0.12.
std::expected<std::vector<ClassificationLabel>, std::string> softmax_normalize(std::vector<ClassificationLabel> labels) {
  if (labels.empty()) return labels;
  float m = -std::numeric_limits<float>::infinity();
  for (const auto& l : labels) {
    // NaN is passed over here but not lost: its exponential makes the sum NaN, and the check below
    // reports it.
    if (!std::isnan(l.score)) m = std::max(m, l.score);
  }
  std::vector<float> e;
  e.reserve(labels.size());
  float s = 0.0F;
  for (const auto& l : labels) {
    // Subtracting the maximum does not change the shares but keeps every exponent at 0 or below.
    // Without it a score of 100 would already overflow a float.
    e.push_back(std::exp(l.score - m));
    s += e.back();
  }
  // An infinite score also ends here, since infinity minus infinity is NaN.
  if (s == 0.0F || !std::isfinite(s)) return std::unexpected(std::string("Softmax normalization failed: invalid sum"));
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i].score = e[i] / s;
  return labels;
}

// Reads an object from model name to settings and keeps the order of the text, which
// `from_model_type` relies on to take the first match. One bad entry fails the whole mapping.
std::expected<std::vector<std::pair<std::string, ModelMappingEntry>>, std::string> parse_model_mapping(
    std::string_view text) {
  const auto failed = [](std::string_view cause) {
    return std::unexpected(with_cause("Failed to parse SECURITY_ML_MODEL_MAPPING JSON", cause));
  };
  auto document = zelvo_common::parse_json_tree(text);
  if (!document) return failed(document.error().message);
  const JsonNode& root = *document;
  if (!root.is_object()) return failed(zelvo_common::invalid_type(root, "a map").with_position(text));
  std::vector<std::pair<std::string, ModelMappingEntry>> entries;
  for (const auto& member : root.as_object()) {
    auto entry = read_mapping_entry(member.value);
    if (!entry) return failed(entry.error().with_position(text));
    const auto same = std::ranges::find(entries, member.key, [](const auto& e) -> std::string_view { return e.first; });
    if (same != entries.end()) {
      // A repeated name takes the later settings but keeps its earlier place in the list.
      same->second = std::move(*entry);
    } else {
      entries.emplace_back(std::string(member.key), std::move(*entry));
    }
  }
  return entries;
}

std::expected<ClassificationClient, std::string> from_model_mapping(std::string_view model_name) {
  auto mapping = read_mapping_variable();
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  const auto entry = std::ranges::find(*mapping, model_name, [](const auto& e) -> std::string_view { return e.first; });
  if (entry == mapping->end()) {
    return std::unexpected("Model '" + std::string(model_name) + "' not found in SECURITY_ML_MODEL_MAPPING");
  }
  client_log()->debug("Creating classification client from model mapping model_name={} endpoint={} extra_params={}",
                      model_name, entry->second.endpoint, entry->second.extra_params.dump());
  // Clients made from the mapping have no token, so they send no Authorization header.
  return ClassificationClient::new_client(entry->second.endpoint, std::nullopt, entry->second.extra_params);
}

// Several entries may share a type; the first in the order of the mapping is used.
std::expected<ClassificationClient, std::string> from_model_type(std::string_view model_type) {
  auto mapping = read_mapping_variable();
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  const auto entry =
      std::ranges::find_if(*mapping, [&](const auto& e) { return e.second.model_type == model_type; });
  if (entry == mapping->end()) {
    return std::unexpected("No model with type '" + std::string(model_type) + "' found in SECURITY_ML_MODEL_MAPPING");
  }
  return ClassificationClient::new_client(entry->second.endpoint, std::nullopt, entry->second.extra_params);
}

std::expected<ClassificationClient, std::string> from_endpoint(std::string_view endpoint,
                                                               std::optional<std::string_view> token) {
  const auto trimmed = zelvo_common::trim_whitespace(endpoint);
  // An absolute URI needs a scheme, so a plain host name such as "classifier" is refused here and
  // not at the first request.
  if (auto parsed = boost::urls::parse_absolute_uri(trimmed); !parsed) {
    return std::unexpected(
        with_cause("Invalid endpoint URL format. Must be a valid HTTP/HTTPS URL", parsed.error().message()));
  }
  std::optional<std::string> kept;
  if (token) {
    const auto t = zelvo_common::trim_whitespace(*token);
    // A blank token counts as none; otherwise an empty Bearer header would be sent.
    if (!t.empty()) kept = std::string(t);
  }
  // The log tells whether there is a token, not what it is.
  client_log()->debug("Creating classification client from endpoint endpoint={} has_token={}", trimmed,
                      kept.has_value());
  return ClassificationClient::new_client(std::string(trimmed), std::move(kept), ordered_json::object());
}

// The order of the sources is fixed: model, then endpoint, then, for the command classifier only,
// the mapping entry of type "command". A configured model that fails does not fall through to the
// endpoint; its error is returned.
std::expected<ClassificationClient, std::string> create_classifier(ClassifierKind kind, const config::Config& config) {
  const std::string word(classifier_kind_word(kind));
  if (!classifier_switched_on(kind, config)) return std::unexpected(word + " classifier not enabled");

  // A value that cannot be read and one that is blank are both treated as not configured.
  const auto kept = [](std::expected<std::string, config::ConfigError> value) -> std::optional<std::string> {
    if (!value || is_blank(*value)) return std::nullopt;
    return std::move(*value);
  };
  const auto model = kept(config.get_param<std::string>("SECURITY_" + word + "_CLASSIFIER_MODEL"));
  const auto endpoint = kept(config.get_param<std::string>("SECURITY_" + word + "_CLASSIFIER_ENDPOINT"));
  const auto token = kept(config.get_secret<std::string>("SECURITY_" + word + "_CLASSIFIER_TOKEN"));

  if (model) return from_model_mapping(*model);
  if (endpoint) {
    return from_endpoint(*endpoint, token ? std::optional<std::string_view>(*token) : std::nullopt);
  }
  if (kind == ClassifierKind::Command) {
    // The error of this last attempt is dropped on purpose of the flow: nothing was configured
    // explicitly, so the caller gets the message below that names the settings to fill in.
    if (auto by_type = from_model_type("command")) return by_type;
  }
  return std::unexpected(word + " classifier requires either SECURITY_" + word + "_CLASSIFIER_MODEL or SECURITY_" +
                         word + "_CLASSIFIER_ENDPOINT");
}

}  // namespace zelvo::security
