/*
 * Turns the built-in command table into entries, and turns a single entry into the record the
 * protocol sends. Listing copies the table in its order and then raises a warning that a once flag
 * holds to one per process. Conversion is a separate step without state, and it accepts recipe and
 * skill entries too, although listing yields built-in ones alone.
 */
#include "zelvo/acp/server/custom_dispatch/available_commands.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"

namespace zelvo::acp {

namespace {

std::string_view command_type_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::Builtin:
      return "Builtin";
    case CommandKind::Recipe:
      return "Recipe";
    case CommandKind::Skill:
      return "Skill";
  }
  // Reached only if `kind` holds a value outside the enumerators. With no default case in the
  // switch, a compiler can still warn when a new kind is left out.
  return "Builtin";
}

void warn_once_of_missing_sources() {
  static std::once_flag warned;
  std::call_once(warned, [] {
    zelvo_common::log_target("zelvo::acp::server")
        ->warn("skill and recipe slash commands are not available in this build; only built-in commands are listed");
  });
}

}  // namespace

std::vector<AvailableCommandEntry> list_available_commands(const std::optional<std::filesystem::path>&) {
  std::vector<AvailableCommandEntry> entries;
  entries.reserve(kBuiltinCommands.size());
  for (const auto& builtin : kBuiltinCommands) {
    entries.push_back(AvailableCommandEntry{std::string(builtin.name), std::string(builtin.description), std::nullopt,
                                            std::nullopt, CommandKind::Builtin});
  }
  warn_once_of_missing_sources();
  return entries;
}

zelvo_acp::AvailableCommand available_command_from_entry(const AvailableCommandEntry& entry) {
  zelvo_acp::AvailableCommand command;
  command.name = entry.name;
  command.description = entry.description;
  if (entry.input_hint) command.input = zelvo_acp::UnstructuredCommandInput{*entry.input_hint, std::nullopt};
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["commandType"] = command_type_name(entry.kind);
  if (entry.source_path) meta["sourcePath"] = *entry.source_path;
  command.meta = std::move(meta);
  return command;
}

}  // namespace zelvo::acp
