/*
 * Assembles the system prompt sections that depend on the session's tools: hint files of
 * subdirectories the conversation touched, the running extensions' instructions, and the tools
 * that can still be enabled. system_prompt_sections drives it: it gathers directories from earlier
 * tool calls into a HintSearch, reads the hints on a blocking thread, then asks the session's
 * lease for its extensions. The search is rebuilt from the conversation on each call, so nothing
 * is carried over between calls.
 */
#include "zelvo/agents/tool_prompt_sections.hpp"

#include <algorithm>
#include <system_error>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/shell_words.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/tool_execution.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/hints/import_files.hpp"
#include "zelvo/hints/load_hints.hpp"

namespace zelvo::agents {

namespace fs = std::filesystem;
namespace pt = zelvo_provider_types;

namespace {

constexpr std::string_view kWorkingDirPlaceholder = "{{WORKING_DIR}}";

// Whether `path` lies strictly below `root`, component by component.
bool strictly_below(const fs::path& root, const fs::path& path) {
  // Comparing components, not text, keeps "/work/app2" from passing as below "/work/app". Equal
  // paths give false, since `path` must have a component left over.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

void add_directory(std::vector<fs::path>& pending, std::string_view reference, const fs::path& working_dir) {
  if (auto dir = hints::reference_directory(fs::path(std::string(reference)), working_dir)) {
    pending.push_back(std::move(*dir));
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contains `from` is not
    // replaced again. `from` must not be empty, or the search would match forever.
    at += to.size();
  }
  return text;
}

}  // namespace

void collect_touched_directories(std::vector<fs::path>& pending, const nlohmann::ordered_json& arguments,
                                 const fs::path& working_dir) {
  if (!arguments.is_object()) return;
  // "path" and "command" are looked at independently, so one call can add directories from both.
  if (const auto path = arguments.find("path"); path != arguments.end() && path->is_string()) {
    add_directory(pending, path->get_ref<const std::string&>(), working_dir);
  }
  const auto command = arguments.find("command");
  if (command == arguments.end() || !command->is_string()) return;
  const auto words = zelvo_common::split_shell_words(command->get_ref<const std::string&>());
  // A command that cannot be split into words adds nothing.
  if (!words) return;
  for (const auto& word : *words) {
    if (word.empty() || word.starts_with('-')) continue;
    // Only words with a slash or a dot are taken for paths: "cat src/main.c" yields "src/main.c",
    // while "cat" is dropped, as a bare directory name "src" would be. Options were skipped above.
    if (word.find('/') == std::string::npos && word.find('.') == std::string::npos) continue;
    add_directory(pending, word, working_dir);
  }
}

// Walks up from `start` and stops before `root`: root "/w" and start "/w/a/b" give "/w/a/b", then
// "/w/a". A start equal to root or outside it gives an empty list.
std::vector<fs::path> dirs_below_root(const fs::path& root, const fs::path& start) {
  std::vector<fs::path> dirs;
  for (fs::path at = start; strictly_below(root, at); at = at.parent_path()) {
    dirs.push_back(at);
    // The parent of "/" is "/" itself, so without this break an empty root would keep the walk
    // going forever.
    if (at.parent_path() == at) break;
  }
  return dirs;
}

std::vector<SystemPromptSection> subdirectory_hint_sections(HintSearch& search, const fs::path& working_dir) {
  std::vector<SystemPromptSection> sections;
  // Takes the list and leaves it empty, even when one of the early returns below follows.
  const auto pending = std::exchange(search.pending, {});
  if (pending.empty()) return sections;
  std::error_code ec;
  // Links are resolved here and for each directory below, because strictly_below compares names
  // only. A link inside the working directory that leads out of it is thereby left out.
  const fs::path root = fs::canonical(working_dir, ec);
  if (ec) return sections;
  // The boundary for reading hint files is the git root when one is found, which can lie above the
  // working directory.
  const fs::path boundary = hints::find_git_root(root).value_or(root);
  const auto rules = hints::build_hint_ignore_rules(root);
  for (const auto& dir : pending) {
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec || !strictly_below(root, canonical) || search.processed.contains(canonical)) continue;
    // Marked before the directory test, so several references to one place are handled once, even
    // if it turns out not to be a directory.
    search.processed.insert(canonical);
    if (!fs::is_directory(canonical, ec)) continue;
    auto chain = dirs_below_root(root, canonical);
    // Puts the outermost directory first, so for "/w/a/b" the hints of "/w/a" come before its own.
    std::ranges::reverse(chain);
    std::vector<std::string> kept;
    for (const auto& at : chain) {
      for (const auto& name : hints::hint_names_for_directory(at, search.names)) {
        const fs::path file = at / name;
        if (!fs::is_regular_file(file, ec)) continue;
        hints::VisitedSet visited;
        auto text = hints::read_hint_file(file, boundary, visited, rules);
        if (!text.empty()) kept.push_back(std::move(text));
      }
    }
    if (kept.empty()) continue;
    std::string text = "### Subdirectory Hints (" + canonical.string() + ")\n";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) text += "\n";
      text += kept[i];
    }
    // The canonical path in the key gives each touched directory a section of its own.
    sections.push_back(SystemPromptSection{"subdir_hints:" + canonical.string(), std::move(text)});
  }
  return sections;
}

std::string extensions_section_text(std::span<const ExtensionInfo> extensions, bool tool_deferral) {
  std::vector<std::string> parts;
  parts.emplace_back("# Extensions");
  std::string introduction(kExtensionsIntroduction);
  // With deferral on, the tools are not all in the specification, so this sentence is left out.
  if (!tool_deferral) introduction += " Each of these extensions provides tools that are in your tool specification.";
  parts.push_back(std::move(introduction));
  for (const auto& info : extensions) {
    parts.push_back("## " + info.name);
    if (info.has_resources) parts.push_back(info.name + " supports resources.");
    if (!info.instructions.empty()) parts.push_back("### Instructions\n" + info.instructions);
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += parts[i];
  }
  return text;
}

std::string mcp_tools_section_text(std::vector<std::string> names) {
  // Sorting makes the text independent of the order in which tools were listed. The names are
  // taken by value, so the caller's list is not reordered.
  std::ranges::sort(names);
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return "MCP tools available to enable: " + joined +
         ". Call enable_tools with exact tool_names before using them. Their schemas become available on your next "
         "response. Enabling does not execute a tool.";
}

boost::asio::awaitable<AgentResult<std::vector<SystemPromptSection>>> ToolExecutionOperation::system_prompt_sections(
    const Session& session, const Conversation& conversation) {
  HintSearch search;
  for (const auto& message : conversation) {
    // Tool calls in messages hidden from the agent add no hints.
    if (!message.metadata.agent_visible) continue;
    for (const auto& item : message.content) {
      const auto* request = std::get_if<pt::ToolRequest>(&item);
      if (request == nullptr || !request->tool_call || !request->tool_call->arguments) continue;
      collect_touched_directories(search.pending, *request->tool_call->arguments, session.working_dir);
    }
  }
  std::vector<SystemPromptSection> sections;
  if (!search.pending.empty()) {
    // The lambda owns the search and a copy of the directory, so the blocking thread does not
    // reach into this coroutine. It is mutable because the hint pass changes the search.
    auto find_hints = [search = std::move(search), dir = session.working_dir]() mutable {
      search.names = hints::context_file_names(config::Config::global());
      return subdirectory_hint_sections(search, dir);
    };
    sections = co_await zelvo_common::run_blocking(std::move(find_hints));
  }

  ZELVO_CO_TRY(auto lease, co_await lease_for_session(options_.lease, session));
  // A session with the code_execution extension gets the subdirectory hints but neither of the
  // sections below.
  if (lease->has_extension("code_execution")) co_return sections;

  std::optional<fs::path> working_dir = lease->working_dir();
  if (!working_dir) {
    std::error_code ec;
    // The error-code form does not throw when the current directory cannot be read. The
    // placeholder is then replaced with empty text.
    auto current = fs::current_path(ec);
    if (!ec) working_dir = std::move(current);
  }
  const std::string working_dir_text = working_dir ? zelvo_common::to_valid_utf8(working_dir->native()) : "";

  std::vector<ExtensionInfo> infos;
  for (const auto& extension : co_await lease->running_extensions()) {
    if (extension->name == "skills") continue;
    auto instructions = co_await extension->client->extra_instructions(lease->session_id(), working_dir);
    // An extension that returns no instructions is still listed, by name and resource support,
    // with no "Instructions" heading.
    infos.push_back(ExtensionInfo{extension->name,
                                  replace_all(instructions.value_or(""), kWorkingDirPlaceholder, working_dir_text),
                                  extension->has_resources()});
  }
  if (infos.empty()) co_return sections;
  sections.push_back(SystemPromptSection{"extensions", extensions_section_text(infos, options_.tool_deferral)});
  if (options_.tool_deferral) {
    std::vector<std::string> names;
    for (const auto& tool : co_await deferred_model_tools(*lease)) {
      // Tools configured to load from the start need no enabling, so they are not offered here.
      if (!options_.tool_deferral_always_load.contains(tool.name)) names.push_back(tool.name);
    }
    sections.push_back(SystemPromptSection{"mcp_tools", mcp_tools_section_text(std::move(names))});
  }
  co_return sections;
}

}  // namespace zelvo::agents
