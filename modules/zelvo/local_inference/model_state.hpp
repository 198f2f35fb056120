#pragma once

// What the local inference engine has loaded.

#include <expected>
#include <string>
#include <string_view>

namespace zelvo::local_inference {

// Whether the engine has the model in memory already; an error when the engine cannot say.
std::expected<bool, std::string> is_model_loaded(std::string_view model_name);

}  // namespace zelvo::local_inference
