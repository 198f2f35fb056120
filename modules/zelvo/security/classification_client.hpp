#pragma once

// The client of a remote text classifier that says whether a text looks like a prompt or command
// injection. Each request posts one text as {"inputs": text} (with the "parameters" of a model
// mapping entry, when it has any) and reads back the usual text-classification answer: a list,
// one entry per input, of lists of {label, score}. The best label becomes one injection
// probability between 0 and 1.
//
// Where a classifier lives comes from the settings of its kind: SECURITY_<KIND>_CLASSIFIER_MODEL
// names an entry of the JSON object in the environment variable SECURITY_ML_MODEL_MAPPING, or
// SECURITY_<KIND>_CLASSIFIER_ENDPOINT gives the URL directly (with the secret
// SECURITY_<KIND>_CLASSIFIER_TOKEN as a bearer token).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-http/http_client.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::security {

enum class ClassifierKind : std::uint8_t {
  // Asked about shell command text.
  Command,
  // Asked about the user's messages.
  Prompt,
};

// "COMMAND" or "PROMPT": the word in the settings' names and in errors.
std::string_view classifier_kind_word(ClassifierKind kind);

// One value of the model mapping.
struct ModelMappingEntry {
  std::string endpoint;
  std::optional<std::string> model_type;
  // Every other member, sent as "parameters" with each request.
  nlohmann::ordered_json extra_params = nlohmann::ordered_json::object();
};

struct ClassificationLabel {
  std::string label;
  float score = 0.0F;
  bool operator==(const ClassificationLabel&) const = default;
};

// Every request of a client gives up after this long.
inline constexpr std::chrono::milliseconds kClassifierTimeout{5000};

class ClassificationClient {
 public:
  // `timeout` none: kClassifierTimeout.
  static std::expected<ClassificationClient, std::string> new_client(
      std::string endpoint, std::optional<std::string> token, nlohmann::ordered_json extra_params,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The probability that the text is an injection. Safe to run concurrently.
  boost::asio::awaitable<std::expected<float, std::string>> classify(std::string text) const;

  const std::string& endpoint() const { return endpoint_; }
  bool has_token() const { return token_.has_value(); }
  const nlohmann::ordered_json& extra_params() const { return extra_params_; }

 private:
  ClassificationClient(std::string endpoint, std::optional<std::string> token, nlohmann::ordered_json extra_params,
                       zelvo_http::HttpClient http)
      : endpoint_(std::move(endpoint)),
        token_(std::move(token)),
        extra_params_(std::move(extra_params)),
        http_(std::move(http)) {}

  std::string endpoint_;
  std::optional<std::string> token_;
  nlohmann::ordered_json extra_params_;
  zelvo_http::HttpClient http_;
};

// An environment override of a switch: exactly "true" or "false", nothing trimmed; any other
// value, or none, is no override.
std::optional<bool> exact_boolean_override(const char* name);

// Whether the settings switch the classifier of a kind on: for commands
// SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE, else SECURITY_COMMAND_CLASSIFIER_ENABLED; for
// prompts SECURITY_PROMPT_CLASSIFIER_ENABLED. Off when missing or unreadable.
bool classifier_switched_on(ClassifierKind kind, const config::Config& config);

// The classifier of a kind as the settings describe it, or why there is none ("COMMAND
// classifier not enabled", or no model and no endpoint).
std::expected<ClassificationClient, std::string> create_classifier(ClassifierKind kind, const config::Config& config);

// The client of the named entry of SECURITY_ML_MODEL_MAPPING (read from the environment only).
std::expected<ClassificationClient, std::string> from_model_mapping(std::string_view model_name);
// The client of the first entry whose "model_type" is the given one.
std::expected<ClassificationClient, std::string> from_model_type(std::string_view model_type);
// A client of the URL (trimmed; it must be absolute), with the token when it is not blank.
std::expected<ClassificationClient, std::string> from_endpoint(std::string_view endpoint,
                                                               std::optional<std::string_view> token);

// The mapping's text read as model name -> entry, in document order; a name given twice keeps its
// last entry.
std::expected<std::vector<std::pair<std::string, ModelMappingEntry>>, std::string> parse_model_mapping(
    std::string_view text);

// The scores turned into probabilities by the softmax, the order kept; an empty list stays empty.
std::expected<std::vector<ClassificationLabel>, std::string> softmax_normalize(std::vector<ClassificationLabel> labels);

// The injection probability of an answer body.
std::expected<float, std::string> injection_probability(std::string_view body);

}  // namespace zelvo::security
