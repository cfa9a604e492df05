/*
 * Starts a child and reaps it in two separate calls: the pid that spawn_inherited returns is the
 * caller's to pass to wait_child, once, as a reaped number may be reused.
 */
#include "agent/jobs/child_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace merovane::agent::jobs {

core::sys::SysResult<pid_t> spawn_inherited(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& cwd) {
  if (argv.empty()) return tl::unexpected(core::sys::SysError{"posix_spawnp", "", EINVAL});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The directory changes in the child before the program is executed, so a relative path with a
  // slash in `argv[0]` is resolved from `cwd`.
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<char*> words;
  words.reserve(argv.size() + 1);
  for (const auto& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, so the code comes from `rc` and not from errno.
  if (rc != 0) return tl::unexpected(core::sys::SysError{"posix_spawnp", argv[0], rc});
  return pid;
}

core::sys::SysResult<int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::sys::last_error("waitpid");
  }
  return status;
}

}  // namespace merovane::agent::jobs
