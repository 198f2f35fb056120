#pragma once

// The log targets of the ACP server, by the part of it that writes.

#include <memory>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"

namespace zelvo::acp {

inline std::shared_ptr<spdlog::logger> server_log() { return zelvo_common::log_target("zelvo::acp::server"); }
inline std::shared_ptr<spdlog::logger> dispatch_log() {
  return zelvo_common::log_target("zelvo::acp::server::dispatch");
}
inline std::shared_ptr<spdlog::logger> new_session_log() {
  return zelvo_common::log_target("zelvo::acp::server::new_session");
}
inline std::shared_ptr<spdlog::logger> load_log() {
  return zelvo_common::log_target("zelvo::acp::server::load_session");
}

}  // namespace zelvo::acp
