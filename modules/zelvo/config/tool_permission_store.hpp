#pragma once

// Standing per-tool decisions, kept in permission.yaml in the configuration directory and shared
// by every agent process of the user. A store loads the file once and answers lookups from
// memory; every change reloads the file under a cross-process lock, applies itself and replaces
// the file, so that processes writing at the same time keep each other's changes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelvo/config/tool_permission_level.hpp"

namespace zelvo::config {

inline constexpr std::string_view kPermissionFileName = "permission.yaml";
// The user's own decisions.
inline constexpr std::string_view kUserPermissionSection = "user";
// Decisions cached by the smart-approve judge.
inline constexpr std::string_view kSmartApprovePermissionSection = "smart_approve";

// One section of the file: full, prefixed tool names ("developer__shell") in the order they were
// added.
struct PermissionConfig {
  std::vector<std::string> always_allow;
  std::vector<std::string> ask_before;
  std::vector<std::string> never_allow;

  bool operator==(const PermissionConfig&) const = default;
};

// Section name to section. Sections other than "user" and "smart_approve" are kept as read.
using PermissionTable = std::map<std::string, PermissionConfig, std::less<>>;

class PermissionError {
 public:
  enum class Kind : std::uint8_t {
    NoConfigDirectory,      // the configuration directory has no place (no home directory)
    CreateConfigDirectory,  // "Failed to create config directory"
    Read,                   // "Failed to read permission.yaml"
    Corrupted,              // "Corrupted permission config at <path>. Fix or remove the file to continue."
    Inspect,                // "Failed to inspect permission.yaml"
    ResolveSymlink,         // "Failed to resolve permission.yaml symlink"
    NoParentDirectory,      // "permission.yaml must have a parent directory"
    OpenLockFile,           // "Failed to open permission.yaml lock file"
    Lock,                   // "Failed to lock permission.yaml"
    Serialize,              // "Failed to serialize permission config"
    Write,                  // "Failed to write to permission.yaml"
  };

  // `cause` is the underlying failure's text, empty when there is none.
  PermissionError(Kind kind, std::string cause = {}, std::error_code io_error = {});
  static PermissionError io(Kind kind, std::error_code error) { return {kind, error.message(), error}; }
  static PermissionError corrupted(const std::filesystem::path& path);

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  std::error_code io_error() const { return io_error_; }
  // The fixed text, then ": " and the cause where there is one.
  const std::string& message() const { return message_; }

  bool operator==(const PermissionError&) const = default;

 private:
  Kind kind_;
  std::string cause_;
  std::error_code io_error_;
  std::string message_;
};

// --- the file ----------------------------------------------------------------------------------

// The table in a YAML text: a mapping of sections, each holding all three lists of strings
// (other keys skipped). Fails with the parser's or reader's message; a text without a document
// fails too.
std::expected<PermissionTable, std::string> parse_permission_table(std::string_view text);
// Every section with its three lists in the order always_allow, ask_before, never_allow.
std::expected<std::string, std::string> serialize_permission_table(const PermissionTable& table);

// Reads and parses a permission file. A file that does not parse is logged at error level and
// fails as Corrupted; it is never repaired or replaced.
std::expected<PermissionTable, PermissionError> load_permission_file(const std::filesystem::path& path);
// Replaces the file at `write_path` through a new temporary file in its directory, so that it
// always holds either the old or the new complete table.
std::expected<void, PermissionError> save_permission_file(const std::filesystem::path& write_path,
                                                          const PermissionTable& table);
// Where a change writes: the path, or the target of the path when it is a symbolic link (one
// level; a relative target is taken from the link's directory), so that the link stays a link.
std::expected<std::filesystem::path, PermissionError> resolve_permission_path(const std::filesystem::path& path);

// --- the store ---------------------------------------------------------------------------------

// One judged tool request of a smart-approve inspection.
struct SmartApproveVerdict {
  std::string tool_name;
  // Whether the judge found the tool read-only; empty when it reached no verdict.
  std::optional<bool> read_only;
};

class ToolPermissionStore {
 public:
  // A store over `config_dir`/permission.yaml. An existing file is loaded; otherwise the
  // directory is created (with its parents) and the table starts empty, the file waiting for the
  // first change.
  static std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> open(
      const std::filesystem::path& config_dir);

  ToolPermissionStore(const ToolPermissionStore&) = delete;
  ToolPermissionStore& operator=(const ToolPermissionStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // From memory only. When hand edits list a tool more than once, never_allow wins over
  // always_allow, which wins over ask_before. Empty when the section or the tool is absent.
  std::optional<ToolPermissionLevel> get_tool_permission(std::string_view section, std::string_view tool_name) const;
  std::optional<ToolPermissionLevel> get_user_permission(std::string_view tool_name) const;

  // Leaves the tool in exactly one list of the section: appended to the level's list, removed
  // from the others. The section is created when missing.
  std::expected<void, PermissionError> set_tool_permission(std::string_view section, std::string_view tool_name,
                                                           ToolPermissionLevel level);
  std::expected<void, PermissionError> set_user_permission(std::string_view tool_name, ToolPermissionLevel level);

  // Drops, from every list of every section, the tools named "<extension_key>__...". An empty
  // key removes nothing and writes nothing.
  std::expected<void, PermissionError> remove_extension_permissions(std::string_view extension_key);

  // Moves every tool that the judge did not find read-only to ask_before in "smart_approve", in
  // order. Read-only tools stay in the judge's memory only; without any other tool nothing is
  // locked or written.
  std::expected<void, PermissionError> record_smart_approve_results(std::span<const SmartApproveVerdict> verdicts);

 private:
  ToolPermissionStore(std::filesystem::path path, PermissionTable table)
      : path_(std::move(path)), table_(std::move(table)) {}

  // Reload, apply, replace, under the store's write lock and then the file lock.
  std::expected<void, PermissionError> change(const std::function<void(PermissionTable&)>& apply);

  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  PermissionTable table_;
};

std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> open_tool_permission_store(
    const std::filesystem::path& config_dir);

// The process's store for the Config directory, built on first use and the same store after
// that. A failure is not remembered: the next call tries again.
std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> default_tool_permission_store();

}  // namespace zelvo::config
