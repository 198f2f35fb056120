#include "zelvo/config/log.hpp"

#include <spdlog/spdlog.h>

namespace zelvo::config::detail {

spdlog::logger& config_logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kName = "zelvo::config";
    if (auto existing = spdlog::get(kName)) return existing;
    auto made = spdlog::default_logger()->clone(kName);
    try {
      spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone else in the meantime; theirs is the one to share.
      if (auto existing = spdlog::get(kName)) return existing;
    }
    return made;
  }();
  return *logger;
}

}  // namespace zelvo::config::detail
