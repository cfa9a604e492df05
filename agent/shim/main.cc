// merovane-shim: the wrapper every pipe-mode job starts in, as a program of its own. It links
// libc and a static C++ library only: a job's start then pays no dynamic loading of the daemon's
// libraries. It behaves as `merovaned exec-shim` and shares its code; for a job with preparers
// (which need the daemon's libraries) it becomes that verb, in the same process.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exit_status.h"
#include "agent/jobs/shim_core.h"

namespace {

/// The daemon's program, which sits next to this one.
std::string daemon_beside_self() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "merovaned";
  std::string path(self, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return path.substr(0, slash + 1) + "merovaned";
}

/// Replaces this process with `merovaned exec-shim` and the same words; returns only on failure.
int become_daemon_verb(char** words, int count) {
  const std::string daemon = daemon_beside_self();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(daemon.c_str()));
  argv.push_back(const_cast<char*>("exec-shim"));
  for (int i = 0; i < count; ++i) argv.push_back(words[i]);
  argv.push_back(nullptr);
  ::execv(daemon.c_str(), argv.data());
  std::fprintf(stderr, "exec-shim: cannot run the preparers: %s: %s\n", daemon.c_str(),
               std::strerror(errno));
  return merovane::agent::kExitSoftware;
}

int usage(const std::string& complaint) {
  std::fprintf(stderr, "%s\n", complaint.c_str());
  return merovane::agent::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // The same words as the verb:
  //   [exec-shim] [--umask MASK] [--replace] [--frozen] [--await-go] [--prepare FILE] [--]
  //   PROGRAM [ARGS...]
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "exec-shim") ++i;
  const int words_from = i;
  merovane::agent::jobs::ShimOptions options;
  for (; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--prepare" || word.rfind("--prepare=", 0) == 0) {
      return become_daemon_verb(argv + words_from, argc - words_from);
    }
    if (word == "--umask" || word.rfind("--umask=", 0) == 0) {
      std::string_view value;
      if (word == "--umask") {
        if (++i >= argc) return usage("exec-shim: --umask needs a value");
        value = argv[i];
      } else {
        value = word.substr(std::string_view("--umask=").size());
      }
      options.umask = merovane::agent::jobs::parse_umask_word(value);
      if (!options.umask) return usage(merovane::agent::jobs::umask_word_error(value));
      continue;
    }
    if (word == "--pin") {
      if (++i >= argc) return usage("exec-shim: --pin needs a value");
      if (!merovane::agent::jobs::pin_name_ok(argv[i])) return usage("exec-shim: invalid --pin name");
      options.pin = argv[i];
      continue;
    }
    if (word == "--replace") {
      options.replace = true;
      continue;
    }
    if (word == "--frozen") {
      options.frozen = true;
      continue;
    }
    if (word == "--await-go") {
      options.await_go = true;
      continue;
    }
    if (word == "--") {
      ++i;
      break;
    }
    break;  // the job's first word: everything from here on is its command
  }
  if (i >= argc) return merovane::agent::jobs::shim_empty_argv();
  const std::vector<std::string> command(argv + i, argv + argc);
  merovane::agent::jobs::shim_hold_if_frozen(options);
  if (!merovane::agent::jobs::shim_await_go(options)) return merovane::agent::kExitTempFail;
  if (!merovane::agent::jobs::shim_pin_folders(options)) return merovane::agent::kExitSoftware;
  return merovane::agent::jobs::shim_run_command(command, options);
}
