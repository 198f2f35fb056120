#pragma once

// File references in hint files: an at sign followed by a path ("See @docs/conventions.md") is
// replaced by that file's text between marker lines, nested down to three levels. Hint files come
// from the project, which may be untrusted, so a reference only reaches regular files inside the
// import boundary (the git root, the working directory, or a global hint file's own directory),
// never absolute paths, git metadata or files the project's ignore rules exclude, and one hint
// file pulls in at most 64 references and 1 MiB. A reference that is refused or fails stays as
// written. Everything here reads the disk synchronously: callers on an io_context thread hand
// it to the blocking threads.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelvo-common/gitignore.hpp"

namespace zelvo::hints {

// Gitignore rules read from several files, matched against paths below one base directory.
// Later files win over earlier ones, as the last matching pattern does within a file; a path
// inside an ignored directory is ignored. A default-made set matches nothing.
class HintIgnoreRules {
 public:
  HintIgnoreRules() = default;
  explicit HintIgnoreRules(std::filesystem::path base);

  void add(zelvo_common::IgnoreFile file);
  bool empty() const { return files_.empty(); }
  // Whether `path` (absolute, or relative to the base) is ignored; paths outside the base never are.
  bool ignored(const std::filesystem::path& path, bool is_dir) const;

 private:
  std::filesystem::path base_;
  std::vector<zelvo_common::IgnoreFile> files_;
};

// What one hint file's imports are held against: the canonical boundary directory and its git
// directory and common directory, when it has them.
struct ImportBoundary {
  std::filesystem::path root;
  std::vector<std::filesystem::path> git_metadata_dirs;
};

inline constexpr std::size_t kMaxImportReferences = 64;
inline constexpr std::size_t kMaxImportBytes = 1048576;
inline constexpr int kMaxImportDepth = 3;
inline constexpr std::size_t kMaxReferenceSearchBytes = 131072;
// A hint file of its own larger than this is not read: it would go into every model request.
inline constexpr std::size_t kMaxHintFileBytes = 1048576;

// Shared by one hint file and everything it imports.
struct ImportBudget {
  std::size_t references_left = kMaxImportReferences;
  std::size_t bytes_left = kMaxImportBytes;
  bool exhausted = false;
};

// The reference texts whose files are being expanded at the moment (the chain from the hint file).
using VisitedSet = std::set<std::filesystem::path>;

struct ImportError {
  std::errc kind;
  std::string message;
};

// The text of one hint file with its references expanded, or an empty text when the file is
// refused, too large or unreadable (each logged as a warning). `visited` is empty again on return.
std::string read_hint_file(const std::filesystem::path& path, const std::filesystem::path& boundary_dir,
                           VisitedSet& visited, const HintIgnoreRules& rules);

// `text` with its references replaced; references resolve against the directory of `file`.
std::string expand_file_references(std::string_view text, const std::filesystem::path& file,
                                   const ImportBoundary& boundary, VisitedSet& visited, int depth,
                                   const HintIgnoreRules& rules, ImportBudget& budget);

// `path` (canonical) when it may be imported, else a permission-denied error naming `shown`.
std::expected<std::filesystem::path, ImportError> check_import_path(const std::filesystem::path& path,
                                                                    const ImportBoundary& boundary,
                                                                    const std::filesystem::path& shown);

// At most `cap` bytes of a regular file (a FIFO or a device is never waited on); `follow` false
// refuses a link. The bytes are not checked.
std::expected<std::string, std::string> read_at_most(const std::filesystem::path& path, std::size_t cap, bool follow);

// Whether a component of `path` is ".git", ignoring ASCII case.
bool has_git_component(const std::filesystem::path& path);

// `length` plus the marker lines around an import of `reference`; none on overflow.
std::optional<std::size_t> wrapped_size(std::string_view reference, std::size_t length);

}  // namespace zelvo::hints
