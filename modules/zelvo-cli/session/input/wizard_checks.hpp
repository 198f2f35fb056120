#pragma once

// The checks of the configuration wizard's free-text prompts: each takes the typed text and
// accepts it (none) or gives the message the prompt shows under the field. Also the score by
// which the wizard's provider search keeps entries.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_cli::input {

// None when the text is accepted, else the message.
using CheckResult = std::optional<std::string>;

CheckResult check_provider_name(std::string_view text);
CheckResult check_provider_api_url(std::string_view text);
CheckResult check_credential_command(std::string_view text);
CheckResult check_refresh_interval(std::string_view text);
CheckResult check_provider_models(std::string_view text);
CheckResult check_model_name(std::string_view text);
CheckResult check_extension_command(std::string_view text);
CheckResult check_remote_extension_uri(std::string_view text);
CheckResult check_extension_description(std::string_view text);
CheckResult check_tool_timeout(std::string_view text);
CheckResult check_max_turns(std::string_view text);

// The name of a new extension: not empty, and none of the names already configured (compared
// exactly).
class ExtensionNameCheck {
 public:
  explicit ExtensionNameCheck(std::vector<std::string> existing) : existing_(std::move(existing)) {}
  CheckResult operator()(std::string_view text) const;

 private:
  std::vector<std::string> existing_;
};

// Jaro-Winkler similarity of two texts (compared by Unicode character), from 0 to 1.
double jaro_winkler(std::string_view a, std::string_view b);

// A provider's score for a search: the Jaro-Winkler similarity of its lower-cased display name
// and the (already lower-cased) search text, plus 1 when every search word occurs in that name;
// none when the total is not above 0.6.
std::optional<double> provider_search_score(std::string_view display_name, std::string_view search_text,
                                            const std::vector<std::string>& search_words);

}  // namespace zelvo_cli::input
