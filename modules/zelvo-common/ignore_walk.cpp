/*
 * Walks a directory tree depth first and hands a visitor the entries that no ignore pattern
 * excludes. walk_ignoring runs one Walker, which resolves the root, finds the repository around
 * it, loads the patterns that apply from outside and then recurses. Each walk_dir call reads its
 * directory whole, pushes that directory's patterns on a stack and judges the entries against the
 * stack, deepest level first. One path buffer serves the whole recursion, so a call must leave it
 * as it found it. The helpers read git's configuration and ".git" files, and an unreadable one
 * counts as absent.
 */
#include "zelvo-common/ignore_walk.hpp"

#include "platform/directories.hpp"
#include "zelvo-common/gitignore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace zelvo_common {

namespace {

namespace fs = std::filesystem;

// The whole content of an open file, or nothing when a read fails. Closes the descriptor.
std::optional<std::string> read_fd(int fd) {
  // A negative descriptor is accepted so that callers can pass on the result of open or openat
  // unchecked.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO that has no writer.
  return read_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// A missing or unreadable file gives an IgnoreFile without patterns, so callers need no error
// path.
IgnoreFile load_ignore_file(const fs::path& path) {
  auto text = read_small_file(path);
  return text ? IgnoreFile::parse(*text) : IgnoreFile{};
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A configuration value as git reads it: quotes removed, escapes applied, a comment outside
// quotes ends it, blanks outside quotes at either end dropped.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t keep = 0;  // length of `out` up to its last character that is not a trailing blank
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      keep = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    // A lone backslash at the end has nothing to escape and is kept as an ordinary character. An
    // escaped quote lands in the value without toggling "quoted".
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      keep = out.size();
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t') && out.empty()) continue;
    out.push_back(c);
    if (quoted || (c != ' ' && c != '\t' && c != '\r')) keep = out.size();
  }
  // For the text "a b  # x" the loop stops at "#" with "keep" at 3, which leaves "a b". Blanks
  // inside quotes survive because they move "keep" along.
  out.resize(keep);
  return out;
}

// core.excludesFile of one git configuration file, "~/" expanded.
std::optional<fs::path> config_excludes_file(const fs::path& config) {
  auto text = read_small_file(config);
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  bool in_core = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim_ascii(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // For "[core] excludesFile = x", "close" is 5 and the section is the 4 bytes after the
      // bracket. A header with a subsection compares unequal and turns "in_core" off.
      std::string_view section = trim_ascii(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      in_core = iequals(section, "core");
      if (close == std::string_view::npos) continue;
      line = trim_ascii(line.substr(close + 1));  // "[core] key = value" on one line
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || !iequals(trim_ascii(line.substr(0, eq)), "excludesfile")) continue;
    std::string value = config_value(line.substr(eq + 1));
    if (value.empty()) continue;
    if (value.starts_with("~/")) {
      if (auto home = platform::home_dir()) {
        found = *home / value.substr(2);
        continue;
      }
    }
    // Later assignments overwrite earlier ones, so the last non-empty value wins. A "~/" value
    // also gets here, unexpanded, when the home directory is unknown.
    found = fs::path(value);
  }
  return found;
}

// Lexically normal, without the trailing separator that normalising "a/b/.." leaves.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "a/b/.." normalises to "a/", whose filename is empty, and parent_path makes it "a". The root
  // "/" has no relative part and is kept.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// The ignore files of one directory. Paths below it are matched from offset base_len + 1, which
// skips the slash: under "/r" (length 2) "/r/a/x" becomes "a/x", and under "/" (length 0) "/etc"
// becomes "etc".
struct Level {
  std::size_t base_len;  // length of the directory's text in the joined path ("" for "/")
  IgnoreFile dot_ignore;
  IgnoreFile git_ignore;
  bool repo_root = false;  // the ignore files of the levels above do not reach into it
};

// Patterns kept outside the stack of levels, with the length of the directory they are anchored
// to.
struct Scoped {
  std::size_t base_len = 0;
  IgnoreFile file;
};

std::string base_text(const fs::path& dir) {
  std::string s = dir.native();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A copy of a directory entry, needed because the dirent does not outlive closedir and the entries
// are walked after it.
struct RawEntry {
  std::string name;
  WalkEntryType type;
};

class Walker {
 public:
  Walker(const IgnoreWalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {}

  void run(const fs::path& root) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) {
      report_root_error(root, ec);
      return;
    }
    path_ = base_text(canonical);
    root_len_ = path_.size();

    // Parent ignore files need the repository too, because its top is where the climb for them
    // ends.
    const bool wants_git = options_.git_exclude || options_.git_global || options_.parent_ignores;
    const auto repo = wants_git ? find_git_repository(canonical) : std::nullopt;
    const std::size_t repo_len = repo ? base_text(repo->work_tree).size() : root_len_;

    if (options_.git_global) {
      std::optional<fs::path> file = global_excludes_file();
      if (repo) {
        if (auto own = config_excludes_file(repo->common_dir / "config")) file = own;
      }
      if (file) global_ = Scoped{repo_len, load_ignore_file(*file)};
    }
    if (options_.git_exclude && repo) exclude_ = Scoped{repo_len, load_ignore_file(repo->common_dir / "info" / "exclude")};

    const bool at_repo_root = repo && repo->work_tree == canonical;
    // The parent of "/" is "/" itself, so without the last test its ignore files would be loaded
    // here and again by walk_dir.
    if (options_.parent_ignores && (options_.dot_ignore || options_.git_ignore) && !at_repo_root && canonical != canonical.root_path()) {
      // Shallowest first, like the levels the descent pushes.
      std::vector<fs::path> parents;
      // For the root "/r/a/b" in the repository "/r" this collects "/r/a" and then "/r".
      for (fs::path p = canonical.parent_path();; p = p.parent_path()) {
        parents.push_back(p);
        if ((repo && p == repo->work_tree) || p == p.root_path()) break;
      }
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        Level level{base_text(*it).size(), {}, {}, false};
        if (options_.dot_ignore) level.dot_ignore = load_ignore_file(*it / ".ignore");
        if (options_.git_ignore) level.git_ignore = load_ignore_file(*it / ".gitignore");
        if (!level.dot_ignore.empty() || !level.git_ignore.empty()) levels_.push_back(std::move(level));
      }
    }

    const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      report_root_error(root, std::error_code(errno, std::generic_category()));
      return;
    }
    walk_dir(fd, 1);
  }

 private:
  // The path is the root as the caller wrote it, since resolving it may have failed. The visitor's
  // answer is dropped because the walk ends here either way.
  void report_root_error(const fs::path& root, std::error_code ec) {
    path_ = root.native();
    WalkEntry e;
    e.path = path_;
    e.depth = 0;
    e.type = WalkEntryType::directory;
    e.error = ec;
    visit_(e);
  }

  // The entry's path views point into path_, which the walk rewrites for the next entry, so a
  // visitor must copy what it wants to keep.
  bool report(std::uint32_t depth, std::string_view name, WalkEntryType type, std::error_code error = {}) {
    WalkEntry e;
    e.path = path_;
    if (path_.size() > root_len_) e.relative = std::string_view(path_).substr(root_len_ + 1);
    e.name = name;
    e.depth = depth;
    e.type = type;
    e.error = error;
    return visit_(e);
  }

  // The first verdict ends the search: deepest level first, ".ignore" before ".gitignore", then
  // exclude_, then global_. A "!" match is a verdict too, so a deeper file can re-include what a
  // higher one ignores. "full" must lie below the directory of each level, or the offsets would be
  // wrong.
  bool is_ignored(std::string_view full, bool is_dir) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const std::string_view rel = full.substr(it->base_len + 1);
      for (const IgnoreFile* file : {&it->dot_ignore, &it->git_ignore}) {
        const IgnoreMatch m = file->match(rel, is_dir);
        if (m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
      }
      if (it->repo_root) break;
    }
    for (const Scoped* scoped : {&exclude_, &global_}) {
      if (scoped->file.empty()) continue;
      const IgnoreMatch m = scoped->file.match(full.substr(scoped->base_len + 1), is_dir);
      if (m != IgnoreMatch::none) return m == IgnoreMatch::ignore;
    }
    return false;
  }

  // Reads the open directory `fd` (consuming it) and walks its entries at `depth`. False when the
  // visitor ended the walk.
  bool walk_dir(int fd, std::uint32_t depth) {
    // On success the stream owns "fd" and closedir closes it. On failure it must be closed here,
    // with errno saved first because close may change it.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return report(depth - 1, name_of_current(), WalkEntryType::directory, std::error_code(err, std::generic_category()));
    }
    // The entries are gathered before the first is judged, since readdir may deliver the ignore
    // files last. This also lets the descriptor close before the recursion, so open directories do
    // not add up with depth.
    std::vector<RawEntry> entries;
    bool has_dot_ignore = false;
    bool has_git_ignore = false;
    bool has_git = false;
    int read_error = 0;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart.
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        read_error = errno;
        break;
      }
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".ignore") has_dot_ignore = true;
      if (name == ".gitignore") has_git_ignore = true;
      if (name == ".git") has_git = true;
      // Tested after the flags are set, because the names they look for are hidden ones
      // themselves.
      if (options_.skip_hidden && name.front() == '.') continue;
      entries.push_back(RawEntry{std::string(name), type_of(::dirfd(dir), d)});
    }
    Level level{path_.size(), {}, {}, false};
    if (options_.dot_ignore && has_dot_ignore) level.dot_ignore = read_ignore_at(::dirfd(dir), ".ignore");
    if (options_.git_ignore && has_git_ignore) level.git_ignore = read_ignore_at(::dirfd(dir), ".gitignore");
    ::closedir(dir);

    // A repository nested below the root is a world of its own, as for git: the ignore files
    // above it stop at its top, and its own info/exclude replaces the outer one.
    std::optional<std::pair<Scoped, std::size_t>> outer;
    if (has_git && depth > 1) {
      // An unusable ".git" here makes the search climb to an outer repository, which the
      // comparison with path_ keeps from counting as nested.
      if (auto nested = find_git_repository(fs::path(path_)); nested && base_text(nested->work_tree) == path_) {
        level.repo_root = true;
        // The global patterns stay in force with their anchor moved to the nested top, so only
        // their old base length is saved, while exclude_ is replaced whole.
        outer.emplace(std::move(exclude_), global_.base_len);
        exclude_ = Scoped{path_.size(), options_.git_exclude ? load_ignore_file(nested->common_dir / "info" / "exclude") : IgnoreFile{}};
        global_.base_len = path_.size();
      }
    }

    // The error belongs to the directory itself, one level above its entries. If the visitor goes
    // on, the entries read before the failure are still walked.
    if (read_error != 0 && !report(depth - 1, name_of_current(), WalkEntryType::directory, std::error_code(read_error, std::generic_category())))
      return false;

    // A level without patterns is left off the stack, except at a nested repository's top, where
    // it marks the boundary for is_ignored.
    const bool pushed = !level.dot_ignore.empty() || !level.git_ignore.empty() || level.repo_root;
    if (pushed) levels_.push_back(std::move(level));
    const std::size_t dir_len = path_.size();
    bool go_on = true;
    for (const RawEntry& entry : entries) {
      // Cuts off the previous entry's name. In "/r" dir_len is 2, the entry "a" makes the path
      // "/r/a", and its name starts at offset 3.
      path_.resize(dir_len);
      path_.push_back('/');
      path_.append(entry.name);
      const bool is_dir = entry.type == WalkEntryType::directory;
      // An ignored directory is not opened either, so a "!" pattern inside it cannot bring its
      // contents back.
      if (is_ignored(path_, is_dir)) continue;
      const std::string_view name = std::string_view(path_).substr(dir_len + 1);
      if (!report(depth, name, entry.type)) {
        go_on = false;
        break;
      }
      if (!is_dir || (options_.max_depth && depth >= *options_.max_depth)) continue;
      // O_NOFOLLOW makes the open fail if the directory has been replaced by a link since it was
      // listed.
      const int child = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (!report(depth, name, WalkEntryType::directory, std::error_code(errno, std::generic_category()))) {
          go_on = false;
          break;
        }
        continue;
      }
      if (!walk_dir(child, depth + 1)) {
        go_on = false;
        break;
      }
    }
    // Undoes this call's changes, so that the caller's loop goes on with its own path, levels and
    // anchors.
    path_.resize(dir_len);
    if (pushed) levels_.pop_back();
    if (outer) {
      exclude_ = std::move(outer->first);
      global_.base_len = outer->second;
    }
    return go_on;
  }

  std::string_view name_of_current() const {
    const auto slash = path_.rfind('/');
    return std::string_view(path_).substr(slash == std::string::npos ? 0 : slash + 1);
  }

  static WalkEntryType type_of(int dir_fd, const dirent* d) {
    unsigned char t = d->d_type;
    // Some filesystems do not fill in d_type. The entry is then examined without following links,
    // so a link to a directory stays a symlink and is not entered.
    if (t == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkEntryType::other;
      if (S_ISDIR(st.st_mode)) return WalkEntryType::directory;
      if (S_ISREG(st.st_mode)) return WalkEntryType::file;
      if (S_ISLNK(st.st_mode)) return WalkEntryType::symlink;
      return WalkEntryType::other;
    }
    switch (t) {
      case DT_DIR: return WalkEntryType::directory;
      case DT_REG: return WalkEntryType::file;
      case DT_LNK: return WalkEntryType::symlink;
      default: return WalkEntryType::other;
    }
  }

  static IgnoreFile read_ignore_at(int dir_fd, const char* name) {
    // An ignore file that is itself a link is read through it, as git does.
    auto text = read_fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return text ? IgnoreFile::parse(*text) : IgnoreFile{};
  }

  // The options and the visitor are held by reference and must outlive the Walker.
  const IgnoreWalkOptions& options_;
  const WalkVisitor& visit_;
  std::string path_;
  std::size_t root_len_ = 0;
  // Shallowest first: levels of the root's parents stay for the whole walk, and those of the
  // directories being walked come after them.
  std::vector<Level> levels_;
  Scoped exclude_;
  Scoped global_;
};

}  // namespace

void walk_ignoring(const fs::path& root, const IgnoreWalkOptions& options, const WalkVisitor& visit) {
  Walker(options, visit).run(root);
}

std::optional<GitRepository> find_git_repository(const fs::path& dir) {
  std::error_code ec;
  fs::path d = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  // The climb works on the path's text, so ".." and a trailing slash must be gone before
  // parent_path is used.
  d = normal(d);
  for (;;) {
    const fs::path dot_git = d / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) == 0) {
      std::optional<fs::path> git_dir;
      if (S_ISDIR(st.st_mode)) {
        git_dir = dot_git;
      } else if (S_ISREG(st.st_mode)) {
        if (auto text = read_small_file(dot_git)) {
          std::string_view line = *text;
          line = trim_ascii(line.substr(0, line.find('\n')));
          if (line.starts_with("gitdir:")) {
            const fs::path target(std::string(trim_ascii(line.substr(7))));
            // A relative target starts at the directory holding ".git": in "/r/sub",
            // "../.git/modules/sub" gives "/r/.git/modules/sub".
            git_dir = normal(target.is_absolute() ? target : d / target);
          }
        }
      }
      // A ".git" file without a "gitdir:" line does not end the search, which goes on in the
      // parent.
      if (git_dir) {
        fs::path common = *git_dir;
        if (auto text = read_small_file(*git_dir / "commondir")) {
          const fs::path target(std::string(trim_ascii(*text)));
          // In "/r/.git/worktrees/w" the content "../.." gives "/r/.git". Without this file the
          // git directory is its own common directory.
          if (!target.empty()) common = normal(target.is_absolute() ? target : *git_dir / target);
        }
        return GitRepository{d, *git_dir, common};
      }
    }
    // Tested once "/" itself has been searched; its parent is itself, so the loop would otherwise
    // not end.
    if (!d.has_relative_path()) return std::nullopt;
    d = d.parent_path();
  }
}

std::optional<fs::path> global_excludes_file() {
  const auto config_base = platform::user_config_base();
  std::optional<fs::path> found;
  if (config_base) found = config_excludes_file(*config_base / "git" / "config");
  if (auto home = platform::home_dir()) {
    if (auto from_home = config_excludes_file(*home / ".gitconfig")) found = from_home;
  }
  // The default applies only when neither configuration file names one. It need not exist, as
  // load_ignore_file then yields no patterns.
  if (!found && config_base) found = *config_base / "git" / "ignore";
  return found;
}

}  // namespace zelvo_common
