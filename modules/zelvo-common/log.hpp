#pragma once

// Loggers named after the code that logs ("zelvo_provider_types::conversation"). Each target's
// logger shares the sinks of spdlog's default logger, so one set-up of the default logger
// routes every target.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace zelvo_common {

std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace zelvo_common
