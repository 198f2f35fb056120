#pragma once

// Loggers named after the code that logs ("zelvo_provider_types::conversation"). Each target's
// logger shares the sinks of spdlog's default logger, so one set-up of the default logger
// routes every target.
//
// A program that keeps its own log installs a routing once: its sinks become the only sinks of
// the default logger and of every registered logger, and a level resolver decides each target's
// level, for the loggers that exist and for those `log_target` creates later.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace zelvo_common {

std::shared_ptr<spdlog::logger> log_target(std::string_view target);

// The level of a target's logger. It is called while spdlog's registry is locked, so it must not
// call into spdlog.
using LevelResolver = std::function<spdlog::level::level_enum(std::string_view target)>;

struct LogRouting {
  std::vector<spdlog::sink_ptr> sinks;  // the only sinks of every logger
  LevelResolver level_for;              // the level of each named logger
  // The level of the default logger, which loggers made as its copies start with; the sinks
  // filter such loggers' events themselves when they need to.
  spdlog::level::level_enum default_level = spdlog::level::trace;
};

// Installs the routing: every registered logger (the default one included) gets the routing's
// sinks in place of its own and its level from the routing, and so does every logger that
// `log_target` creates afterwards. The state it replaces is kept for `remove_log_routing`.
// Fails with "a log routing is already installed" while one is. Loggers must not log while
// their sinks are being replaced, so the program installs it before it starts its work.
std::expected<void, std::string> install_log_routing(LogRouting routing);

// Undoes the installed routing: the loggers that existed before it get their own sinks and
// levels back, and those created since get the default logger's restored sinks and level, as
// `log_target` would have made them. False when no routing is installed.
bool remove_log_routing();

}  // namespace zelvo_common
