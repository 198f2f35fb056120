#pragma once

// The logger of the configuration store (target "zelvo::config"). Internal to the module and its
// tests.

#include <spdlog/logger.h>

namespace zelvo::config::detail {

spdlog::logger& config_logger();

}  // namespace zelvo::config::detail
