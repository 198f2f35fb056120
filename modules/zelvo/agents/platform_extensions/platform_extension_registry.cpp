/*
 * Builds the fixed table of platform extensions and publishes the entries that can start.
 * install_platform_extensions copies each entry with a constructor into the configuration's
 * registry and the start factories under one key; that constructor later returns a client, or null
 * with the reason logged. The table keeps entries without a constructor too, so
 * find_platform_extension can succeed for an extension that cannot start. Two helpers beside it
 * resolve a session to its provider and add a notification to a tool result.
 */
#include "zelvo/agents/platform_extensions/platform_extension_registry.hpp"

#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/platform_extensions/developer/developer_extension.hpp"
#include "zelvo/agents/platform_extensions/extension_manager_extension.hpp"
#include "zelvo/agents/platform_extensions/platform_extension_factories.hpp"
#include "zelvo/agents/platform_extensions/todo.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/config/extension_config.hpp"
#include "zelvo/config/platform_extensions.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

namespace {

using Client = std::shared_ptr<zelvo_mcp::ExtensionClient>;

const std::shared_ptr<spdlog::logger>& registry_logger() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::platform_extensions");
  return logger;
}

// The handles go unused; the parameter makes the function fit PlatformExtensionConstructor. A
// failed create becomes null, which declines this start.
Client make_developer(PlatformExtensionHandles) {
  auto made = developer::DeveloperExtension::create();
  if (!made) {
    registry_logger()->error("the developer extension could not be made: {}", made.error().message());
    return nullptr;
  }
  return std::move(*made);
}

Client make_todo(PlatformExtensionHandles handles) {
  if (!handles.session_store) {
    registry_logger()->error("the todo extension needs the session store, which this start does not have");
    return nullptr;
  }
  return std::make_shared<TodoExtension>(std::move(handles.session_store));
}

Client make_extension_manager(PlatformExtensionHandles handles) {
  ExtensionManagerExtension::Options options{.store = std::move(handles.session_store)};
  // With the manager already gone, config stays null and builtin_names empty, yet a client is
  // still made. config is a borrowed pointer: the options do not own what it points to.
  if (auto manager = handles.extension_manager.lock()) {
    options.config = manager->config();
    options.builtin_names = manager->builtin_names();
  }
  return std::make_shared<ExtensionManagerExtension>(std::move(options));
}

std::map<std::string, PlatformExtensionEntry, std::less<>> build_registry() {
  std::map<std::string, PlatformExtensionEntry, std::less<>> out;
  const auto add = [&](std::string key, PlatformExtensionEntry entry) { out.emplace(std::move(key), std::move(entry)); };
  // The fields are positional: name, display name, description, constructor, then
  // enabled_by_default, bare_tool_names and unlisted. Here {} leaves the constructor empty, and
  // true, true, false means on by default, bare tool names, not unlisted. Swapping two switches
  // would still compile.
  add("analyze", {"analyze", "Analyze",
                  "Analyze code structure with tree-sitter: directory overviews, file details, symbol call graphs", {},
                  true, true, false});
  add("todo", {"todo", "Todo", "Enable a todo list for zelvo so it can keep track of what it is doing", make_todo,
               false, false, false});
  add("apps", {"apps", "Apps",
               "Create and manage custom Pelloran apps through chat. Apps are HTML/CSS/JavaScript and run in sandboxed "
               "windows.",
               {}, true, false, false});
  add("chatrecall", {"chatrecall", "Chat Recall",
                     "Search past conversations and load session summaries for contextual memory", {}, false, false,
                     false});
  // Key and name differ here, so a lookup that starts from a name has to go through name_to_key
  // first.
  add("extensionmanager", {"Extension Manager", "Extension Manager",
                           "Enable extension management tools for discovering, enabling, and disabling extensions",
                           make_extension_manager, true, false, false});
  add("scheduler", {"scheduler", "Scheduler", "Create and manage scheduled recipe execution", {}, true, false, true});
  add("summon", {"summon", "Summon", "Load knowledge and delegate tasks to subagents", {}, true, true, false});
  add("summarize", {"summarize", "Summarize", "Load files/directories and get an LLM summary in a single call", {},
                    false, false, false});
  add("code_execution", {"code_execution", "Code Mode",
                         "Zelvo will make extension calls through code execution, saving tokens", {}, false, true,
                         false});
  add("developer", {"developer", "Developer", "Write and edit files, and execute shell commands", make_developer,
                    true, true, false});
  add("tom", {"tom", "Top Of Mind",
              "Inject custom context into every turn via ZELVO_MOIM_MESSAGE_TEXT and ZELVO_MOIM_MESSAGE_FILE "
              "environment variables",
              {}, true, false, false});
  add("skills", {"skills", "Skills", "Discover and provide skill instructions from filesystem and builtins", {}, true,
                 true, false});
  return out;
}

}  // namespace

const std::map<std::string, PlatformExtensionEntry, std::less<>>& platform_extension_registry() {
  // The static is built once even when several threads arrive together, and pointers to its
  // entries stay valid until the program exits.
  static const auto registry = build_registry();
  return registry;
}

const PlatformExtensionEntry* find_platform_extension(std::string_view name) {
  const auto& registry = platform_extension_registry();
  auto it = registry.find(config::name_to_key(name));
  return it == registry.end() ? nullptr : &it->second;
}

void install_platform_extensions() {
  static std::once_flag once;
  // Both tables are filled inside one call_once, so a second caller waits and then finds them
  // complete. If an add throws, the flag stays unset and the next call starts over.
  std::call_once(once, [] {
    for (const auto& [key, entry] : platform_extension_registry()) {
      if (!entry.constructor) continue;
      config::PlatformExtensionRegistry::global().add(config::PlatformExtensionInfo{
          .key = key,
          .name = entry.name,
          .display_name = entry.display_name,
          .description = entry.description,
          .enabled_by_default = entry.enabled_by_default,
          .bare_tool_names = entry.bare_tool_names,
          .unlisted = entry.unlisted,
      });
      PlatformExtensionFactories::global().add(key, entry.constructor);
    }
  });
}

// handles is held by reference across the awaits, so the caller must keep it alive until the
// result arrives. Both pointers are tested first because they are dereferenced further down.
boost::asio::awaitable<std::expected<std::shared_ptr<zelvo_provider_types::Provider>, std::string>>
resolve_session_provider(const PlatformExtensionHandles& handles, std::string session_id) {
  using Out = std::expected<std::shared_ptr<zelvo_provider_types::Provider>, std::string>;
  if (!handles.session_store) co_return Out(std::unexpect, "no session store");
  if (!handles.provider_manager) co_return Out(std::unexpect, "no provider manager");
  auto session = co_await session::get_session(*handles.session_store, std::move(session_id), false);
  if (!session) co_return Out(std::unexpect, session.error().display());
  auto provider = co_await provider_manager_update(*handles.provider_manager, *session);
  if (!provider) co_return Out(std::unexpect, provider.error().message);
  co_return Out(std::move(*provider));
}

zelvo_provider_types::mcp::CallToolResult attach_platform_notification(zelvo_provider_types::mcp::CallToolResult result,
                                                                       std::string_view event_type,
                                                                       std::string_view app_name) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["app_name"] = app_name;
  params["extension"] = "apps";
  params["event_type"] = event_type;
  nlohmann::ordered_json notification = nlohmann::ordered_json::object();
  notification["method"] = "platform_event";
  notification["params"] = std::move(params);
  // Indexing a JSON array or string by key would throw, so a meta that is missing or no object is
  // first replaced by an empty one. A meta of {"a": 1} keeps a and gains the notification beside
  // it.
  if (!result.meta || !result.meta->is_object()) result.meta = nlohmann::ordered_json::object();
  (*result.meta)["platform_notification"] = std::move(notification);
  return result;
}

}  // namespace zelvo::agents
