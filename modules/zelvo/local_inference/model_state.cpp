/*
 * Answers every query with an error, since this build carries no local inference.
 */
#include "zelvo/local_inference/model_state.hpp"

namespace zelvo::local_inference {

std::expected<bool, std::string> is_model_loaded(std::string_view) {
  return std::unexpected(std::string("local inference is not available in this build"));
}

}  // namespace zelvo::local_inference
