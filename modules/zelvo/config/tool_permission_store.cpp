/*
 * Keeps decisions about tools in a YAML file of named sections, each with an allow, an ask and a
 * deny list. ToolPermissionStore answers lookups from a table in memory, and its setters go
 * through change, which locks, reads the file again, applies the edit, saves and only then
 * replaces the table. The free functions below it parse, serialize, load and save that file and
 * find the path to write. Failures come back as PermissionError, whose kind selects a fixed text.
 * The default store is opened once and shared within the process.
 */
#include "zelvo/config/tool_permission_store.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "platform/files.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/record_table.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/log.hpp"

namespace zelvo::config {

namespace fs = std::filesystem;

// --- errors ------------------------------------------------------------------------------------

namespace {

// The switch has no default, so a compiler can point out a new kind that lacks a text. The return
// after it serves values outside the enumerators.
std::string_view fixed_text(PermissionError::Kind kind) {
  using K = PermissionError::Kind;
  switch (kind) {
    case K::NoConfigDirectory:
      return "Failed to find the config directory";
    case K::CreateConfigDirectory:
      return "Failed to create config directory";
    case K::Read:
      return "Failed to read permission.yaml";
    case K::Corrupted:
      return "Corrupted permission config";
    case K::Inspect:
      return "Failed to inspect permission.yaml";
    case K::ResolveSymlink:
      return "Failed to resolve permission.yaml symlink";
    case K::NoParentDirectory:
      return "permission.yaml must have a parent directory";
    case K::OpenLockFile:
      return "Failed to open permission.yaml lock file";
    case K::Lock:
      return "Failed to lock permission.yaml";
    case K::Serialize:
      return "Failed to serialize permission config";
    case K::Write:
      return "Failed to write to permission.yaml";
  }
  return "Permission store failure";
}

}  // namespace

PermissionError::PermissionError(Kind kind, std::string cause, std::error_code io_error)
    : kind_(kind), cause_(std::move(cause)), io_error_(io_error) {
  // The cause follows the fixed text after a colon; without one the fixed text stands alone.
  message_ = std::string(fixed_text(kind_));
  if (!cause_.empty()) message_ += ": " + cause_;
}

PermissionError PermissionError::corrupted(const fs::path& path) {
  PermissionError e(Kind::Corrupted);
  // Replaces the composed message. The parse error is not part of it; load_permission_file writes
  // that to the log.
  e.message_ = fmt::format("Corrupted permission config at {}. Fix or remove the file to continue.", path.string());
  return e;
}

// --- the file ----------------------------------------------------------------------------------

namespace {

// Only blank lines and comments: YAML sees no document at all.
bool holds_no_document(std::string_view text) {
  // Looks at the first character of each line that is not blank. "# note\n\n" holds no document,
  // while "---" does, as its first character is a dash.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
    // The last line has no newline. Without this break, end + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

std::optional<fs::path> parent_directory(const fs::path& path) {
  // A path such as "dir/" has no file name and gives nothing. A bare "permission.yaml" passes with
  // an empty parent, which still joins correctly with a relative target.
  if (!path.has_filename()) return std::nullopt;
  return path.parent_path();
}

void erase_tool(std::vector<std::string>& list, std::string_view tool_name) {
  std::erase_if(list, [&](const std::string& t) { return t == tool_name; });
}

// Removing the name from all three lists first leaves it in exactly one afterwards, even if a hand
// edit had put it in several or repeated it. The tool moves to the end of its list.
void put_tool(PermissionConfig& section, std::string_view tool_name, ToolPermissionLevel level) {
  erase_tool(section.always_allow, tool_name);
  erase_tool(section.ask_before, tool_name);
  erase_tool(section.never_allow, tool_name);
  auto& list = level == ToolPermissionLevel::AlwaysAllow ? section.always_allow
               : level == ToolPermissionLevel::AskBefore ? section.ask_before
                                                          : section.never_allow;
  list.emplace_back(tool_name);
}

// Creates the section with empty lists when it is missing, so callers can edit the result
// directly.
PermissionConfig& section_of(PermissionTable& table, std::string_view name) {
  auto it = table.find(name);
  if (it == table.end()) it = table.emplace(std::string(name), PermissionConfig{}).first;
  return it->second;
}

}  // namespace

// Each section a mapping (not null) holding the three lists.
constexpr auto describe(zelvo_common::Described<PermissionConfig>) {
  using namespace zelvo_common::table;
  // Serves both read_described and write_described, so the keys read and the keys written cannot
  // drift apart.
  return record<PermissionConfig>("struct PermissionConfig", required("always_allow", &PermissionConfig::always_allow),
                                  required("ask_before", &PermissionConfig::ask_before),
                                  required("never_allow", &PermissionConfig::never_allow));
}

// Turns YAML into the JSON tree form so that the sections can be read with the same record reader.
// The first bad section ends the parse; no partial table is returned.
std::expected<PermissionTable, std::string> parse_permission_table(std::string_view text) {
  // Checked before the parser, so that a blank or comment-only text is an error rather than an
  // empty table.
  if (holds_no_document(text)) return std::unexpected("EOF while parsing a value");
  auto doc = zelvo_common::parse_yaml(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto node = zelvo_common::yaml_to_json_node(*doc);
  if (!node) return std::unexpected(std::move(node.error().message));
  if (!node->is_object()) return std::unexpected(zelvo_common::invalid_type(*node, "a map").message);
  PermissionTable table;
  for (const auto& member : node->as_object()) {
    auto section = zelvo_common::read_described<PermissionConfig>(member.value);
    // Puts the section's name in front, so the log shows which part of the file to mend.
    if (!section) return std::unexpected(fmt::format("{}: {}", member.key, section.error().message));
    table.emplace(member.key, std::move(*section));
  }
  return table;
}

std::expected<std::string, std::string> serialize_permission_table(const PermissionTable& table) {
  auto doc = zelvo_common::YamlNode::mapping();
  // Sections are written in the table's own iteration order.
  for (const auto& [name, section] : table) {
    zelvo_common::YamlValueWriter lists;
    zelvo_common::write_described(lists, section);
    doc.insert(zelvo_common::YamlNode::string(name), lists.take());
  }
  return zelvo_common::write_yaml_read_back(doc);
}

// An existing but empty file is reported as corrupted, not treated as a store without decisions.
// Read failures keep the system's error code; parse failures carry only the path.
std::expected<PermissionTable, PermissionError> load_permission_file(const fs::path& path) {
  auto text = zelvo_common::read_utf8_file(path);
  if (!text) return std::unexpected(PermissionError(PermissionError::Kind::Read, text.error().message, text.error().code));
  auto table = parse_permission_table(*text);
  if (!table) {
    detail::config_logger().error("Failed to parse {}: {}. Refusing to start with corrupted permission config.",
                                  path.string(), table.error());
    return std::unexpected(PermissionError::corrupted(path));
  }
  return std::move(*table);
}

std::expected<void, PermissionError> save_permission_file(const fs::path& write_path, const PermissionTable& table) {
  auto text = serialize_permission_table(table);
  // Serializing comes first, so a failure here leaves the file on disk untouched.
  if (!text) return std::unexpected(PermissionError(PermissionError::Kind::Serialize, text.error()));
  if (!parent_directory(write_path)) return std::unexpected(PermissionError(PermissionError::Kind::NoParentDirectory));
  platform::AtomicWriteOptions options;
  options.unique_temp_prefix = ".tmp";
  // ToolPermissionStore::open reads the file without taking the lock file, so it depends on the
  // content being replaced in one step.
  if (auto written = platform::write_file_atomically(write_path, *text, options); !written) {
    return std::unexpected(PermissionError::io(PermissionError::Kind::Write, written.error()));
  }
  return {};
}

// Finds the file that a save should replace. Writing to the link's own path would put a regular
// file in place of the link and leave its target unchanged.
std::expected<fs::path, PermissionError> resolve_permission_path(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself; plain status would follow it and never report a symlink.
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    // Nothing there yet is normal: the first save creates the file at this path.
    if (ec == std::errc::no_such_file_or_directory) return path;
    return std::unexpected(PermissionError::io(PermissionError::Kind::Inspect, ec));
  }
  if (status.type() != fs::file_type::symlink) return path;
  auto target = fs::read_symlink(path, ec);
  if (ec) return std::unexpected(PermissionError::io(PermissionError::Kind::ResolveSymlink, ec));
  if (target.is_absolute()) return target;
  auto parent = parent_directory(path);
  if (!parent) return std::unexpected(PermissionError(PermissionError::Kind::NoParentDirectory));
  // A relative target counts from the directory of the link, not from the working directory:
  // /cfg/permission.yaml pointing to ../shared/p.yaml gives /cfg/../shared/p.yaml.
  return *parent / target;
}

// --- the store ---------------------------------------------------------------------------------

std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> ToolPermissionStore::open(
    const fs::path& config_dir) {
  auto path = config_dir / kPermissionFileName;
  PermissionTable table;
  std::error_code ec;
  // An existing file must load, otherwise no store is opened and the file stays as it is. When
  // there is none, only the directory is created; the file itself appears with the first change.
  if (fs::exists(path, ec)) {
    auto loaded = load_permission_file(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    table = std::move(*loaded);
  } else {
    fs::create_directories(config_dir, ec);
    if (ec) return std::unexpected(PermissionError::io(PermissionError::Kind::CreateConfigDirectory, ec));
  }
  return std::shared_ptr<ToolPermissionStore>(new ToolPermissionStore(std::move(path), std::move(table)));
}

std::optional<ToolPermissionLevel> ToolPermissionStore::get_tool_permission(std::string_view section,
                                                                            std::string_view tool_name) const {
  // Lookups share the lock with each other and wait while change holds it. They see the table in
  // memory, so an edit by another process shows up only after the next successful change in this
  // store.
  std::shared_lock lock(mutex_);
  auto it = table_.find(section);
  // An unknown section and an unlisted tool both mean that no decision was made, which is not the
  // same as AskBefore.
  if (it == table_.end()) return std::nullopt;
  auto holds = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), tool_name) != list.end();
  };
  // A hand edit may name a tool in several lists: a deny always wins, then an allow, then asking.
  if (holds(it->second.never_allow)) return ToolPermissionLevel::NeverAllow;
  if (holds(it->second.always_allow)) return ToolPermissionLevel::AlwaysAllow;
  if (holds(it->second.ask_before)) return ToolPermissionLevel::AskBefore;
  return std::nullopt;
}

std::optional<ToolPermissionLevel> ToolPermissionStore::get_user_permission(std::string_view tool_name) const {
  return get_tool_permission(kUserPermissionSection, tool_name);
}

std::expected<void, PermissionError> ToolPermissionStore::set_tool_permission(std::string_view section,
                                                                              std::string_view tool_name,
                                                                              ToolPermissionLevel level) {
  // The captured views need to live only for this call, because change runs the function before it
  // returns.
  return change([&](PermissionTable& table) { put_tool(section_of(table, section), tool_name, level); });
}

std::expected<void, PermissionError> ToolPermissionStore::set_user_permission(std::string_view tool_name,
                                                                              ToolPermissionLevel level) {
  return set_tool_permission(kUserPermissionSection, tool_name, level);
}

std::expected<void, PermissionError> ToolPermissionStore::remove_extension_permissions(
    std::string_view extension_key) {
  // An empty key would make the prefix "__" and remove tools of no particular extension whose
  // names start that way.
  if (extension_key.empty()) return {};
  // The separator belongs to the prefix: "web" matches "web__fetch" but not "websearch__find".
  auto prefix = std::string(extension_key) + "__";
  return change([&](PermissionTable& table) {
    auto matches = [&](const std::string& tool) { return tool.starts_with(prefix); };
    // Goes through all sections, user decisions and smart approve results alike. A section left
    // with empty lists stays in the table.
    for (auto& [name, section] : table) {
      std::erase_if(section.always_allow, matches);
      std::erase_if(section.ask_before, matches);
      std::erase_if(section.never_allow, matches);
    }
  });
}

std::expected<void, PermissionError> ToolPermissionStore::record_smart_approve_results(
    std::span<const SmartApproveVerdict> verdicts) {
  std::vector<std::string_view> ask;
  for (const auto& v : verdicts) {
    // Only an explicit false is recorded. A tool judged read-only, or one without a verdict, adds
    // nothing, and an earlier entry for it stays.
    if (v.read_only.has_value() && !*v.read_only) ask.push_back(v.tool_name);
  }
  // Without this, a call with nothing to record would still lock and rewrite the file.
  if (ask.empty()) return {};
  return change([&](PermissionTable& table) {
    auto& section = section_of(table, kSmartApprovePermissionSection);
    // Replaces an earlier decision for the tool in this section only; a user decision is kept in
    // its own section.
    for (auto tool : ask) put_tool(section, tool, ToolPermissionLevel::AskBefore);
  });
}

// The single path by which the table changes after opening. On any error before the last
// assignment the table in memory stays as it was.
std::expected<void, PermissionError> ToolPermissionStore::change(const std::function<void(PermissionTable&)>& apply) {
  // Held during the file work as well, so two threads of this process cannot interleave their
  // changes.
  std::unique_lock lock(mutex_);
  auto write_path = resolve_permission_path(path_);
  if (!write_path) return std::unexpected(std::move(write_path.error()));

  auto lock_path = *write_path;
  // For permission.yaml this gives permission.yaml.lock. The lock sits on a separate file because
  // saving replaces the data file, and a lock on the replaced one would no longer keep others out.
  lock_path.replace_extension("yaml.lock");
  auto lock_file = platform::FileLock::open(lock_path, fs::perms::owner_read | fs::perms::owner_write |
                                                           fs::perms::group_read | fs::perms::others_read);
  if (!lock_file) return std::unexpected(PermissionError::io(PermissionError::Kind::OpenLockFile, lock_file.error()));
  // Taken before the file is read and kept until the function returns. Reading first would let
  // another process save in between, and its change would be overwritten.
  if (auto locked = lock_file->lock(platform::FileLock::Mode::Exclusive); !locked) {
    return std::unexpected(PermissionError::io(PermissionError::Kind::Lock, locked.error()));
  }

  // The file, not the copy in memory, is the base: other processes may have changed it since.
  PermissionTable table;
  std::error_code ec;
  bool exists = fs::exists(*write_path, ec);
  // A file that cannot even be looked at is not an empty one; writing over it would lose it.
  if (ec) return std::unexpected(PermissionError::io(PermissionError::Kind::Read, ec));
  // If the file has been deleted meanwhile, the edit starts from an empty table, and decisions
  // still held in memory are not written back.
  if (exists) {
    auto loaded = load_permission_file(*write_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    table = std::move(*loaded);
  }
  apply(table);
  if (auto saved = save_permission_file(*write_path, table); !saved) return saved;
  // Comes after the save, so lookups do not return a decision that failed to reach the disk. It
  // also brings in what other processes had written.
  table_ = std::move(table);
  return {};
}

std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> open_tool_permission_store(
    const fs::path& config_dir) {
  return ToolPermissionStore::open(config_dir);
}

std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> default_tool_permission_store() {
  static std::mutex mutex;
  static std::shared_ptr<ToolPermissionStore> store;
  // Covers the first opening too, so threads calling at the same time end up with one store.
  std::lock_guard lock(mutex);
  if (store) return store;
  auto dir = resolve_app_dir(AppDirKind::Config);
  if (!dir) return std::unexpected(PermissionError(PermissionError::Kind::NoConfigDirectory, dir.error()));
  auto opened = ToolPermissionStore::open(*dir);
  // A failure is not remembered: store stays empty and the next call tries again.
  if (!opened) return opened;
  store = *opened;
  return store;
}

}  // namespace zelvo::config
