#include "zelvo-common/log.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <spdlog/spdlog.h>

namespace zelvo_common {
namespace {

struct LoggerState {
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
};

struct RoutingState {
  // Held by `log_target` while it creates a logger and by the routing changes, so a logger is
  // made either entirely before or entirely after a change.
  std::mutex mutex;
  std::optional<LogRouting> installed;
  LoggerState previous_default;
  std::unordered_map<std::string, LoggerState> previous;  // by logger name
};

// Never destroyed: loggers may still be looked up while the program's statics go away.
RoutingState& routing_state() {
  static auto* state = new RoutingState;
  return *state;
}

}  // namespace

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  auto& state = routing_state();
  std::lock_guard lock(state.mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(state.installed && state.installed->level_for ? state.installed->level_for(name) : base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered in the meantime by code that does not come through here; share that one.
    if (auto existing = spdlog::get(name)) return existing;
    throw;
  }
  return logger;
}

std::expected<void, std::string> install_log_routing(LogRouting routing) {
  auto& state = routing_state();
  std::lock_guard lock(state.mutex);
  if (state.installed) return std::unexpected(std::string("a log routing is already installed"));
  state.previous.clear();
  auto base = spdlog::default_logger();
  if (base) {
    state.previous_default = {base->sinks(), base->level()};
    base->sinks() = routing.sinks;
    base->set_level(routing.default_level);
  }
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    if (logger == base) return;
    state.previous.emplace(logger->name(), LoggerState{logger->sinks(), logger->level()});
    logger->sinks() = routing.sinks;
    logger->set_level(routing.level_for ? routing.level_for(logger->name()) : routing.default_level);
  });
  state.installed = std::move(routing);
  return {};
}

bool remove_log_routing() {
  auto& state = routing_state();
  std::lock_guard lock(state.mutex);
  if (!state.installed) return false;
  auto base = spdlog::default_logger();
  if (base) {
    base->sinks() = state.previous_default.sinks;
    base->set_level(state.previous_default.level);
  }
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    if (logger == base) return;
    auto found = state.previous.find(logger->name());
    const LoggerState& restored = found != state.previous.end() ? found->second : state.previous_default;
    logger->sinks() = restored.sinks;
    logger->set_level(restored.level);
  });
  state.installed.reset();
  state.previous.clear();
  state.previous_default = {};
  return true;
}

}  // namespace zelvo_common
