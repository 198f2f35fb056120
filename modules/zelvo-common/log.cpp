#include "zelvo-common/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace zelvo_common {

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace zelvo_common
