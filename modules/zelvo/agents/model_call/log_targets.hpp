#pragma once

// The log targets of the model-call path.

#include <memory>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"

namespace zelvo::agents {

// Request preparation, reply assembly and the tool shim.
inline const std::shared_ptr<spdlog::logger>& reply_parts_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::reply_parts");
  return logger;
}

// The inference operation.
inline const std::shared_ptr<spdlog::logger>& inference_log() {
  static const auto logger = zelvo_common::log_target("zelvo_agent::inference");
  return logger;
}

}  // namespace zelvo::agents
