/*
 * Runs a program with its standard output on a pipe, reads that pipe to its end, and only then
 * reaps the child and looks at its status. The order matters: a child that fills the pipe blocks
 * until someone reads, so waiting first could hang both.
 */
#include "agent/host/run_capture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host/number_text.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::host {

using core::sys::UniqueFd;

std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both ends out of the child; the copy that dup2 makes on standard output
  // does not carry the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Reading reaches end of file only when no write end is open, so the parent's own copy must go
  // before the loop.
  write_end.reset();
  if (rc != 0) return std::nullopt;

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  read_end.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string text(trim_ascii(core::text::utf8_lossy(out)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace merovane::agent::host
