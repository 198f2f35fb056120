/*
 * Runs a child process with its standard streams on /dev/null, blocks until it ends and returns
 * its exit status. The shell and browser helpers both go through run_quiet_command, whose error
 * means that the spawn or the wait failed; a non-zero status is still a value.
 */
#include "platform/quiet_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

std::expected<int, std::error_code> run_quiet_command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must be complete before this loop and
  // outlive the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a Ctrl+C meant for the session does not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns its error number, so errno is not consulted.
  if (failed != 0) return std::unexpected(std::error_code(failed, std::system_category()));
  int status = 0;
  // A signal handler can interrupt the wait; returning then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal is reported as shells do: SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// An unknown command is the shell's exit status 127, not an error.
std::expected<int, std::error_code> run_quiet_shell_line(const std::string& command) {
  return run_quiet_command("/bin/sh", {"-c", command});
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  auto status = run_quiet_command("xdg-open", {url});
  if (!status) return std::unexpected(status.error().message());
  if (*status != 0) return std::unexpected("the browser opener ended with exit code " + std::to_string(*status));
  return {};
}

}  // namespace platform
