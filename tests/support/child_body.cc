/*
 * Keeps a registry of named functions and runs one of them in a newly launched copy of the current
 * executable. The parent side builds a command line whose first argument is the flag plus the
 * name. In the copy, the same program finds that flag, looks the name up in its own registry,
 * calls the function and exits with its result. Both sides depend on registration having happened
 * before the lookup, which static initializers achieve by running ahead of `main`.
 */
#include "tests/support/child_body.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

namespace merovane::testing {
namespace {

constexpr std::string_view kBodyFlag = "--merovane-child-body=";

// The map is a function-local static, so it is built on first use, even when a static initializer
// in another source file registers first. `std::less<>` lets `find` take a `string_view` directly.
std::map<std::string, ChildBodyFn, std::less<>>& bodies() {
  static std::map<std::string, ChildBodyFn, std::less<>> registry;
  return registry;
}

}  // namespace

bool register_child_body(const char* name, ChildBodyFn fn) {
  bodies()[name] = fn;
  return true;
}

void run_child_body_if_asked(int argc, char** argv) {
  if (argc < 2 || !std::string_view(argv[1]).starts_with(kBodyFlag)) return;
  std::string_view name = std::string_view(argv[1]).substr(kBodyFlag.size());
  auto it = bodies().find(name);
  if (it == bodies().end()) {
    std::fprintf(stderr, "no child body named %.*s\n", static_cast<int>(name.size()), name.data());
    std::_Exit(125);
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  int code = it->second(args);
  // `_Exit` skips static destructors and exit handlers and need not flush stdio, so buffered
  // output has to be written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

core::sys::SysResult<core::sys::Child> start_child_body(std::string_view name,
                                                        const std::vector<std::string>& args,
                                                        ChildBodyOptions options) {
  core::sys::LaunchOptions launch;
  std::error_code ec;
  launch.argv.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  launch.argv.push_back(std::string(kBodyFlag) + std::string(name));
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = std::move(options.env);
  launch.out = std::move(options.out);
  launch.err = std::move(options.err);
  return core::sys::launch(launch);
}

int run_child_body(std::string_view name, const std::vector<std::string>& args,
                   ChildBodyOptions options) {
  auto child = start_child_body(name, args, std::move(options));
  if (!child) return -1;
  auto status = core::sys::wait_child(*child);
  if (!status) return -1;
  // A body killed by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::optional<int> run_child_body_within(std::string_view name, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  auto child = start_child_body(name, args);
  if (!child) return -1;
  auto status = child->wait_for(limit);
  if (!status) return -1;
  // The outer result says whether the wait itself worked; an empty inner value means the limit
  // passed first.
  if (!*status) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return std::nullopt;
  }
  const int word = **status;
  return WIFEXITED(word) ? WEXITSTATUS(word) : 128 + WTERMSIG(word);
}

void cap_address_space(std::size_t extra_bytes) {
  // statm's first field: the pages mapped now (sanitizer shadows included).
  std::size_t pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t cap = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
  // Soft and hard limits are equal, so an unprivileged body cannot raise the cap again.
  const struct rlimit limit {cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
}

int run_child_bodies(int count, std::string_view name, const std::vector<std::string>& args) {
  std::vector<core::sys::Child> children;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> with_index = args;
    with_index.push_back(std::to_string(i));
    auto child = start_child_body(name, with_index);
    if (child) children.push_back(std::move(*child));
  }
  int ok = 0;
  // Waiting begins only after every start was attempted, so the copies can overlap. One that
  // failed to start is simply not counted.
  for (auto& child : children) {
    auto status = core::sys::wait_child(child);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ++ok;
  }
  return ok;
}

}  // namespace merovane::testing
