#pragma once
// Runs the real merovaned binary on a throw-away home for integration tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace merovane::testing {

namespace fs = std::filesystem;

/// A temporary directory with a short path (Unix socket paths hold at most 107 bytes).
struct TempHome {
  TempHome() {
    char tmpl[] = "/tmp/mv.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// The environment of this process with `overrides` applied (an empty optional removes).
inline std::vector<std::string> make_env(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (overrides.count(key) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : overrides) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

/// Starts `argv` with `env`; standard input from `stdin_path`, output to files.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const fs::path& out_path, const fs::path& err_path,
                   const std::string& stdin_path = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

/// Waits for `pid` at most `limit`; its exit status (128+N for a signal), or -1 on timeout.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

/// A connected Unix socket, or -1.
inline int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Runs a program to its end; its status, standard output and standard error.
struct RunResult {
  int status = -1;
  std::string out, err;
};
inline RunResult run(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& env_overrides = {},
                     const std::string& stdin_path = "/dev/null") {
  TempHome scratch;
  RunResult r;
  pid_t pid = spawn(argv, make_env(env_overrides), scratch.path / "out", scratch.path / "err",
                    stdin_path);
  if (pid < 0) return r;
  r.status = wait_exit(pid);
  if (r.status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.out = slurp(scratch.path / "out");
  r.err = slurp(scratch.path / "err");
  return r;
}

/// A `merovaned serve` on its own home, with simulated presence; stopped with SIGTERM.
class Daemon {
 public:
  explicit Daemon(fs::path home, std::map<std::string, std::optional<std::string>> extra = {})
      : home_(std::move(home)) {
    extra["MEROVANE_HOME"] = home_.string();
    extra["MEROVANE_ALLOW_SIMULATE"] = "1";
    extra.emplace("MEROVANE_SIM_SIGNALS", "");
    // The start-up census runs the login shell: with the test's home its start-up files are the
    // system's alone, so every welcome comes quickly even on a loaded machine.
    extra.emplace("HOME", home_.string());
    extra["NO_COLOR"] = "1";
    log_ = home_.parent_path() / (home_.filename().string() + ".log");
    // The daemon logs on standard output.
    pid_ = spawn({MEROVANED_PATH, "serve"}, make_env(extra), log_, log_.string() + ".err");
  }
  ~Daemon() {
    stop();
    std::error_code ec;
    fs::remove(log_, ec);
    fs::remove(log_.string() + ".err", ec);
  }

  fs::path socket() const { return home_ / "run" / "merovaned.sock"; }
  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_) + slurp(log_.string() + ".err"); }

  /// Waits until the socket accepts connections; false when the daemon exited or time ran out.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
      }
      int fd = connect_unix(socket());
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  /// SIGTERM and wait; the exit status.
  int stop() {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    exit_status_ = wait_exit(pid_);
    if (exit_status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return exit_status_;
  }
  /// For a daemon the test reaped itself: nothing is left to stop.
  void forget() { pid_ = -1; }
  /// The status of a daemon that ended by itself (after wait_ready gave false).
  int exit_status() {
    if (pid_ > 0) {
      exit_status_ = wait_exit(pid_);
      pid_ = -1;
    }
    return exit_status_;
  }

 private:
  fs::path home_;
  fs::path log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace merovane::testing
