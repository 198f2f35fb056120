#pragma once

// Child processes as the agent runs them: a program with its arguments, an exact environment, a
// working directory and three pipes, in a process group (and session) of its own, so that the
// child and everything it starts can be ended together.
//
// Every child is started from one long-lived thread of this layer. The process the agent starts
// is a small guard (a fork of the agent that never execs): the leader of the new session and group,
// with the parent-death signal armed, which starts the program as its own child in that group and
// ends the way the program ends (same exit code or signal). When the agent goes, also by SIGKILL,
// the kernel signals the guard, and the guard kills the whole group: the program and whatever it
// started in its group never outlive the agent. (A process that moves itself into a session of
// its own is out of reach.) pid() is the guard's, which names the group.
//
// Descriptors: the child gets the three pipes as its standard input, output and error and no
// other descriptor of the parent; signals that the parent ignores (SIGPIPE) are back at their
// defaults in the child, and its signal mask is empty.
//
// Exit is observed through a pidfd on the io_context, never by blocking a thread and never
// through SIGCHLD. A child is reaped once: by wait(), terminate_group(), or, when the handle is
// dropped before that, by a background thread after the group has been killed. No zombies.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace platform {

// An owned file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first executable file named `name` in the folders of `path_list` (a PATH value), also
// with each of `extensions` appended when the name has none. Empty and relative folders are
// skipped: they would search the current directory.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list,
                                                     const std::vector<std::string>& extensions = {});

struct ChildProcessSpec {
  // A path, or a bare name looked up in the PATH of `environment` (entries that are empty or
  // relative are skipped; without PATH the system's default list is searched).
  std::string program;
  // The arguments after the program's own name (argv[0] is `program`).
  std::vector<std::string> args;
  // The child's whole environment: nothing of the parent's is passed unless it is here.
  std::map<std::string, std::string> environment;
  // Unset: the parent's current directory.
  std::optional<std::filesystem::path> working_dir;
};

// How a child ended: its exit code, or the signal that ended it. Both unset when the status could
// not be read (something else in the process reaped the child).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const ExitStatus&) const = default;
  // "exit code 3", "signal 9", "unknown exit status".
  std::string display() const;
};

class ChildProcess {
 public:
  // Starts the child. Fails with the system's error when the program cannot be found or run or
  // the working directory cannot be entered (ENOENT, EACCES, ENOEXEC ...); nothing is left
  // running then. The exit watch and the waits below run on `executor`.
  static boost::asio::awaitable<std::expected<ChildProcess, std::error_code>> spawn(
      boost::asio::any_io_executor executor, ChildProcessSpec spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // When the child has not been reaped: SIGKILL to its process group at once, and the reaping
  // left to a background thread. Never waits.
  ~ChildProcess();

  pid_t pid() const;
  // The process group (and session) id: the child's pid.
  pid_t process_group() const { return pid(); }

  // The parent's ends of the child's standard streams, each handed out once (invalid after).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // The status when the child has ended (it is reaped then); none while it runs. Never blocks.
  std::optional<ExitStatus> try_wait();
  // Completes once the child has ended, without reaping it: its pid stays reserved, so its group
  // can still be signalled safely.
  boost::asio::awaitable<void> exited();
  // Completes when the child has ended, and reaps it.
  boost::asio::awaitable<ExitStatus> wait();
  // As wait(), giving up after `limit` (none: still running).
  boost::asio::awaitable<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Sends `signal` to the whole process group; false when no process of it is left.
  bool signal_group(int signal);

  // Ends the child and its process group: SIGTERM to the group, up to `grace` for the child to
  // exit, then SIGKILL to whatever is left of the group, and the child is reaped. Bounded: a
  // child that does not go even after SIGKILL within `kill_limit` is left to the background
  // reaper, and the status is then unknown. Safe to call when the child has already ended.
  boost::asio::awaitable<ExitStatus> terminate_group(std::chrono::milliseconds grace,
                                                     std::chrono::milliseconds kill_limit = std::chrono::seconds(5));

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
