/*
 * Reads a hint file and replaces its at-sign references with the contents of the files they name,
 * recursively. Paths are resolved to their real location first and then checked against an import
 * boundary, git's own data and the ignore rules, because those checks compare path components
 * only. One budget and one set of open references are passed down through the recursion to bound
 * its size and stop cycles. A reference that cannot be imported stays in the text as written,
 * while a hint file that cannot be read yields an empty string.
 */
#include "zelvo/hints/import_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/regex.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo::hints {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zelvo::hints::import_files";
constexpr std::size_t kMaxPointerFileBytes = 4096;

std::shared_ptr<spdlog::logger> log() { return zelvo_common::log_target(kLogTarget); }

std::string quoted(const fs::path& path) { return zelvo_common::debug_quoted(path.string()); }

// An at sign at the start of the text or after white space, then a path with an extension, a
// capitalised word, or a run holding a dot or a slash.
const zelvo_common::Regex& reference_pattern() {
  // Compiled once, on first use. Group 1 holds the path without the at sign; the match itself may
  // also include the white space before it. In "see @README.md." the group is "README.md", since
  // the final dot has no letters after it.
  static const zelvo_common::Regex pattern = zelvo_common::Regex::must(
      R"((?:\A|\s)@([a-zA-Z0-9_\-./]+(?:\.[a-zA-Z0-9]+)+|[A-Z][a-zA-Z0-9_\-]*|[a-zA-Z0-9_\-./]*[./][a-zA-Z0-9_\-./]*))");
  return pattern;
}

// Whether `path` is `root` or lies below it, component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a string prefix
  // test would accept. Nothing is resolved here, so links and ".." must be gone from both paths
  // beforehand.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

ImportError error_of(std::error_code code) {
  return ImportError{static_cast<std::errc>(code.value()), code.message()};
}

// Resolves links and dots to the real path. Every component must exist, so a missing file comes
// back as an error whose kind callers can test.
std::expected<fs::path, ImportError> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::unexpected(error_of(ec));
  return out;
}

// Must be called right after the failing system call, before anything else can change errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

// Returns at most `cap` bytes and does not report that a file was cut off. Callers therefore pass
// their limit plus one and treat a longer result as too large. With `follow` false, a link as the
// last component makes the open fail; links in parent directories are still followed.
std::expected<std::string, std::string> read_at_most(const fs::path& path, std::size_t cap, bool follow) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the file type test
  // below then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno_text());
  // Closes the descriptor on every return. Error texts are built before the destructor runs, so
  // close cannot overwrite the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // being read.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // The size can change while it is read; the cap holds whatever it becomes.
  const auto expected = static_cast<std::size_t>(st.st_size);
  // One byte more than the reported size lets the read that finds the end happen without growing
  // the buffer: a 10-byte file under a cap of 100 gets 11 bytes.
  std::string bytes(std::min(cap, expected < cap ? expected + 1 : cap), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= cap) break;
      // Reached when the file holds more than its reported size, as when it grew meanwhile. The
      // added 4096 makes even a tiny buffer grow usefully.
      bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
    }
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The first line of a pointer file, trimmed, as a directory resolved against `base`.
std::optional<fs::path> resolve_pointer(std::string_view text, const fs::path& base) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string trimmed(zelvo_common::trim_whitespace(line));
  if (trimmed.empty()) return std::nullopt;
  // A relative pointer counts from `base`, not from the working directory of the process.
  const fs::path target = fs::path(trimmed).is_absolute() ? fs::path(trimmed) : base / trimmed;
  auto dir = canonical_of(target);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;
  return *dir;
}

// A small text file: a regular file that is no link, under 4097 bytes, valid UTF-8.
std::optional<std::string> small_text_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link fails this test; the read below refuses one
  // again should the entry be replaced in between.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  // Asking for one byte over the limit tells a file of exactly 4096 bytes, which passes, from a
  // longer one.
  auto text = read_at_most(path, kMaxPointerFileBytes + 1, false);
  if (!text || text->size() > kMaxPointerFileBytes || !zelvo_common::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The git directory of `root` and its common directory, when they exist.
std::vector<fs::path> git_metadata_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  const fs::path entry = root / ".git";
  std::error_code ec;
  const auto status = fs::symlink_status(entry, ec);
  std::optional<fs::path> git_dir;
  // A directory or a link is resolved directly. A regular file instead points to the git directory
  // by a "gitdir:" line, as in linked worktrees and submodules.
  if (ec || fs::is_directory(status) || fs::is_symlink(status)) {
    auto dir = canonical_of(entry);
    if (dir && fs::is_directory(*dir, ec)) git_dir = *dir;
  } else if (fs::is_regular_file(status)) {
    if (auto text = small_text_file(entry); text && text->starts_with("gitdir:")) {
      // Skips the 7 characters of "gitdir:"; the blank after it is trimmed when the pointer is
      // resolved.
      git_dir = resolve_pointer(std::string_view(*text).substr(7), root);
    }
  }
  if (!git_dir) return dirs;
  dirs.push_back(*git_dir);
  // A linked worktree keeps shared data elsewhere and names that place in `commondir`, relative to
  // its own git directory: "../.." in /r/.git/worktrees/w leads to /r/.git.
  if (auto text = small_text_file(*git_dir / "commondir")) {
    if (auto common = resolve_pointer(*text, *git_dir); common && *common != *git_dir) dirs.push_back(*common);
  }
  return dirs;
}

ImportError denied(std::string message) { return ImportError{std::errc::permission_denied, std::move(message)}; }

// A directory that git keeps its data in: HEAD that is no directory, with objects and refs, or a
// commondir file.
bool is_git_metadata_dir(const fs::path& dir) {
  std::error_code ec;
  // Judged by content, so a bare repository under any name is recognised. HEAD is not followed, so
  // even a link with no target counts as present.
  const auto head = fs::symlink_status(dir / "HEAD", ec);
  if (ec || !fs::exists(head) || fs::is_directory(head)) return false;
  const bool objects_and_refs = fs::is_directory(dir / "objects", ec) && fs::is_directory(dir / "refs", ec);
  if (objects_and_refs) return true;
  const auto commondir = fs::status(dir / "commondir", ec);
  return !ec && fs::exists(commondir) && !fs::is_directory(commondir);
}

}  // namespace

HintIgnoreRules::HintIgnoreRules(fs::path base) : base_(std::move(base)) {
  // A leading "./" means nothing; the rules see the base as it is on disk.
  base_ = base_.lexically_normal();
  std::error_code ec;
  // Imports are tested by their real paths, so a base reached through a link has to be resolved
  // too, or they would not lie under it. weakly_canonical accepts a base whose last parts do not
  // exist; on an error the normalized base stays.
  if (auto resolved = fs::weakly_canonical(base_, ec); !ec) base_ = std::move(resolved);
}

// The order of adding matters: where several files have a verdict on the same path, the one added
// last wins.
void HintIgnoreRules::add(zelvo_common::IgnoreFile file) { files_.push_back(std::move(file)); }

// Tests each leading part of the path from the top down and stops at the first that is ignored.
// With "build" ignored, "build/keep.md" is ignored at "build", and a rule that re-includes the
// file is not consulted. A path outside the base, or the base itself, is not ignored.
bool HintIgnoreRules::ignored(const fs::path& path, bool is_dir) const {
  if (files_.empty()) return false;
  const fs::path absolute = path.is_absolute() ? path : base_ / path;
  if (!lies_under(absolute, base_)) return false;
  const fs::path relative = absolute.lexically_relative(base_);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  std::string prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    // Each prefix before the last one is a directory, whatever `is_dir` says about the full path.
    const bool dir = i + 1 < parts.size() || is_dir;
    zelvo_common::IgnoreMatch verdict = zelvo_common::IgnoreMatch::none;
    for (const auto& file : files_) {
      if (auto m = file.match(prefix, dir); m != zelvo_common::IgnoreMatch::none) verdict = m;
    }
    if (verdict == zelvo_common::IgnoreMatch::ignore) return true;
  }
  return false;
}

bool has_git_component(const fs::path& path) {
  for (const auto& part : path) {
    // Ignores case because ".GIT" opens the same directory on file systems that fold case. Names
    // such as ".gitignore" do not match.
    if (zelvo_common::ascii_lower(part.string()) == ".git") return true;
  }
  return false;
}

// The size of an import once wrapped in its two marker lines, which hold 38 fixed characters and
// the reference twice: 10 bytes from "a.md" take 10 + 38 + 8 = 56. Both tests run before the
// arithmetic, so an overflow gives nullopt instead of a small wrapped-around number.
std::optional<std::size_t> wrapped_size(std::string_view reference, std::size_t length) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (reference.size() > (kMax - 38) / 2) return std::nullopt;
  const std::size_t wrapper = 38 + 2 * reference.size();
  if (length > kMax - wrapper) return std::nullopt;
  return length + wrapper;
}

// `path` must already be canonical, since the boundary test does not resolve links; `shown` is
// used only in messages. On success the same path is returned.
std::expected<fs::path, ImportError> check_import_path(const fs::path& path, const ImportBoundary& boundary,
                                                       const fs::path& shown) {
  const fs::path& root = boundary.root;
  if (!lies_under(path, root)) {
    return std::unexpected(
        denied(fmt::format("Include: '{}' is outside the import boundary '{}'", shown.string(), root.string())));
  }
  const auto metadata = [&] { return denied(fmt::format("Git metadata path not allowed: '{}'", shown.string())); };
  // Looks only at the part below the root, so the root's own location may contain such a name.
  if (has_git_component(path.lexically_relative(root))) return std::unexpected(metadata());
  for (const auto& dir : boundary.git_metadata_dirs) {
    if (lies_under(path, dir)) return std::unexpected(metadata());
  }
  // Tests the path and each of its parents up to and including the root, which finds git data at
  // places not listed in the boundary. The last condition also ends the walk where a path has no
  // further parent.
  for (fs::path dir = path;; dir = dir.parent_path()) {
    if (!lies_under(dir, root)) break;
    if (is_git_metadata_dir(dir)) return std::unexpected(metadata());
    if (dir == root || !dir.has_relative_path() || dir.parent_path() == dir) break;
  }
  return path;
}

// `visited` holds the references being expanded at the moment, so a file that leads back to itself
// is stopped, while the same file may still be imported twice side by side. `budget` is shared by
// all levels: what a nested import uses is gone for the outer text as well.
std::string expand_file_references(std::string_view text, const fs::path& file, const ImportBoundary& boundary,
                                   VisitedSet& visited, int depth, const HintIgnoreRules& rules,
                                   ImportBudget& budget) {
  const fs::path base = file.has_parent_path() ? file.parent_path() : file;
  if (text.size() > kMaxReferenceSearchBytes) {
    log()->warn("Content too large for file reference parsing: {} bytes (limit: {} bytes)", text.size(),
                kMaxReferenceSearchBytes);
    return std::string(text);
  }
  const auto empty_wrapper = *wrapped_size("", 0);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while (auto match = reference_pattern().search(text, at)) {
    // Moves on by at least one character, so the loop ends even if a match were empty.
    at = match->end() > at ? match->end() : at + 1;
    const auto [ref_begin, ref_end] = match->groups[1];
    const std::size_t span_begin = ref_begin - 1;  // the at sign
    const std::string_view reference = text.substr(ref_begin, ref_end - ref_begin);
    out.append(text.substr(copied, span_begin - copied));
    copied = span_begin;
    const std::string_view span = text.substr(span_begin, ref_end - span_begin);

    // An empty result at any step means the reference stays in the output as written, at sign
    // included.
    const auto imported = [&]() -> std::optional<std::string> {
      if (depth >= kMaxImportDepth) return std::nullopt;
      if (budget.references_left == 0 || budget.exhausted) {
        // Once set, the flag also stops later references that would have fitted, in this text and
        // in the outer ones.
        budget.exhausted = true;
        return std::nullopt;
      }
      // Counted before the checks below, so a reference that is then refused or missing uses up
      // one too.
      --budget.references_left;
      const fs::path ref_path{std::string(reference)};
      if (visited.contains(ref_path)) return std::nullopt;
      if (ref_path.is_absolute() || has_git_component(ref_path)) {
        log()->warn("Skipping unsafe file reference: {}", zelvo_common::debug_quoted(reference));
        return std::nullopt;
      }
      // Resolve inside the boundary; a missing file is taken as it is and found missing below.
      const fs::path candidate = base / ref_path;
      // The directory is checked before the file is looked up, so a path that leaves the boundary
      // through a linked directory is refused there. The file is then resolved and checked as
      // well, because it can itself be a link to somewhere else.
      const auto resolved = [&]() -> std::optional<fs::path> {
        if (candidate.has_parent_path()) {
          auto parent = canonical_of(candidate.parent_path());
          if (!parent) {
            if (parent.error().kind == std::errc::no_such_file_or_directory) return candidate;
            return std::nullopt;
          }
          if (!check_import_path(*parent, boundary, candidate.parent_path())) return std::nullopt;
        }
        auto full = canonical_of(candidate);
        if (!full) {
          if (full.error().kind == std::errc::no_such_file_or_directory) return candidate;
          return std::nullopt;
        }
        if (!check_import_path(*full, boundary, candidate)) return std::nullopt;
        return *full;
      }();
      if (!resolved) {
        log()->warn("Skipping unsafe file reference: {}", zelvo_common::debug_quoted(reference));
        return std::nullopt;
      }
      // The rules see the resolved path, so a link is judged by the file it leads to.
      if (rules.ignored(*resolved, false)) {
        log()->debug("Skipping ignored file reference: {}", quoted(*resolved));
        return std::nullopt;
      }
      std::error_code ec;
      // Missing files and directories end here without a warning, since ordinary text can look
      // like a reference.
      if (!fs::is_regular_file(*resolved, ec)) return std::nullopt;
      if (budget.bytes_left < *wrapped_size(reference, 0)) {
        budget.exhausted = true;
        return std::nullopt;
      }
      const auto size = fs::file_size(*resolved, ec);
      if (ec) return std::nullopt;
      const auto whole = wrapped_size(reference, static_cast<std::size_t>(size));
      if (!whole) return std::nullopt;
      // Compares the reported size first, so a file that is too large is not read at all.
      if (*whole > budget.bytes_left) {
        budget.exhausted = true;
        return std::nullopt;
      }
      // The test against the bare wrapper above keeps this subtraction from going below zero. With
      // 100 bytes left and "a.md", up to 63 bytes are read though only 54 fit, so a file that has
      // grown since still shows as too large.
      auto read = read_at_most(*resolved, budget.bytes_left - empty_wrapper + 1, true);
      if (read && !zelvo_common::is_valid_utf8(*read)) read = std::unexpected(std::string(kNotUtf8));
      if (!read) {
        log()->warn("Could not read file {}: {}", quoted(*resolved), read.error());
        return std::nullopt;
      }
      // Charges what was really read, since the size may have changed after it was asked for.
      const auto cost = wrapped_size(reference, read->size());
      if (!cost) return std::nullopt;
      if (*cost > budget.bytes_left) {
        budget.exhausted = true;
        return std::nullopt;
      }
      // Paid before the recursion, so nested imports can draw only on what remains.
      budget.bytes_left -= *cost;
      if (budget.bytes_left == 0) budget.exhausted = true;
      visited.insert(ref_path);
      // Passing the resolved file makes nested references count from the imported file's
      // directory. The result is inserted as it is and not searched again by this loop.
      std::string expanded = expand_file_references(*read, *resolved, boundary, visited, depth + 1, rules, budget);
      visited.erase(ref_path);
      // The fixed text here must stay in step with the 38 in `wrapped_size`, or the budget no
      // longer matches the output.
      return fmt::format("--- Content from {} ---\n{}\n--- End of {} ---", reference, expanded, reference);
    }();
    out.append(imported ? std::string_view(*imported) : span);
    copied = ref_end;
  }
  out.append(text.substr(copied));
  return out;
}

// Each call starts with a fresh budget, and the hint file's own size is not charged to it; it has
// a separate limit. Every failure is logged and returns an empty string, which callers cannot tell
// from an empty file.
std::string read_hint_file(const fs::path& path, const fs::path& boundary_dir, VisitedSet& visited,
                           const HintIgnoreRules& rules) {
  ImportBudget budget;
  // The boundary must be canonical because the resolved paths are compared with it component by
  // component.
  auto root = canonical_of(boundary_dir);
  if (!root) {
    log()->warn("Skipping unsafe hint file {}: {}", quoted(path), "Import boundary directory not found");
    return {};
  }
  const ImportBoundary boundary{*root, git_metadata_dirs(*root)};
  const auto unsafe = [&](const std::string& why) {
    log()->warn("Skipping unsafe hint file {}: {}", quoted(path), why);
    return std::string();
  };
  if (path.has_parent_path()) {
    auto parent = canonical_of(path.parent_path());
    if (!parent) return unsafe(parent.error().message);
    if (auto ok = check_import_path(*parent, boundary, path.parent_path()); !ok) return unsafe(ok.error().message);
  }
  auto file = canonical_of(path);
  if (!file) return unsafe(file.error().message);
  if (auto ok = check_import_path(*file, boundary, path); !ok) return unsafe(ok.error().message);
  auto text = read_at_most(*file, kMaxHintFileBytes + 1, true);
  if (text && text->size() > kMaxHintFileBytes) {
    log()->warn("Skipping hint file {}: it is larger than {} bytes", quoted(*file), kMaxHintFileBytes);
    return {};
  }
  if (text && !zelvo_common::is_valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
  if (!text) {
    log()->warn("Could not read file {}: {}", quoted(*file), text.error());
    return {};
  }
  // Hands over `path` as given rather than the resolved file, so when the hint file is a link, its
  // references count from the directory of the link and not from that of its target.
  return expand_file_references(*text, path, boundary, visited, 0, rules, budget);
}

}  // namespace zelvo::hints
