// A stand-in for `systemctl --user` on machines without systemd, installed first on PATH under
// the name "systemctl". It keeps its state in $FAKE_SYSTEMCTL_DIR: every call is appended to
// "calls.log"; `start` runs a supervisor (this program with "--supervise") that runs the unit's
// ExecStart, appends the outputs to its StandardOutput/StandardError files (without them to
// "<unit>.journal", the journal's stand-in) and starts it again RestartSec after every exit,
// also after a program that could not be started (exit 203, as systemd counts it; the wait is
// FAKE_SYSTEMCTL_RESTART_MS when set). As systemd knows a simple service's main pid when
// `start` returns, `start` returns only once the supervisor has written the first child's pid
// to "<unit>.child" (or found it could not start one). `stop` and `disable --now` end the
// supervisor, which ends the service; `is-active` answers 0 while the supervisor runs. As systemd does, a start whose
// ConditionFileIsExecutable does not hold (also a restart) starts nothing, succeeds and leaves
// the unit inactive; each such skip is a line in "<unit>.skipped". A file "fail-start" in the
// state directory makes `start` fail.
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/process.h"
#include "core/sys/unique_fd.h"

namespace fs = std::filesystem;
using merovane::core::sys::Child;
using merovane::core::sys::LaunchOptions;
using merovane::core::sys::Stdio;

namespace {

std::atomic<bool> g_stop{false};

fs::path state_dir() {
  const char* d = std::getenv("FAKE_SYSTEMCTL_DIR");
  return d != nullptr ? fs::path(d) : fs::path("/nonexistent-fake-systemctl");
}

fs::path unit_file(const std::string& unit) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base = (xdg != nullptr && xdg[0] == '/') ? fs::path(xdg)
                                                    : fs::path(std::getenv("HOME")) / ".config";
  return base / "systemd/user" / unit;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t read_pid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

/// Running and not a zombie (nothing may reap an orphan here).
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

/// The words of an ExecStart value: double-quoted words unescaped, "%%" and "$$" made single.
std::vector<std::string> exec_words(const std::string& value) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        cur += value[++i];
      } else if (c == '"') {
        quoted = false;
      } else if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c) {
        cur += c;
        ++i;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c) ++i;
      cur += c;
      any = true;
    }
  }
  if (any) words.push_back(cur);
  return words;
}

std::string unescape_path(std::string v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += v[i];
    if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
  }
  return out;
}

struct UnitText {
  std::vector<std::string> argv;
  fs::path out_path, err_path;
  std::optional<fs::path> condition;
  long restart_ms = 10000;

  explicit UnitText(const std::string& unit) {
    const fs::path journal = state_dir() / (unit + ".journal");
    out_path = err_path = journal;
    std::istringstream lines(read_text(unit_file(unit)));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "ExecStart") argv = exec_words(value);
      if (key == "RestartSec") restart_ms = std::stol(value) * 1000;
      if (key == "StandardOutput" && value.rfind("append:", 0) == 0) out_path = unescape_path(value.substr(7));
      if (key == "StandardError" && value.rfind("append:", 0) == 0) err_path = unescape_path(value.substr(7));
      if (key == "ConditionFileIsExecutable") condition = unescape_path(value);
    }
  }
  /// Whether a start may run the unit's command; a skip is recorded.
  bool condition_holds(const std::string& unit) const {
    if (!condition) return true;
    if (fs::is_regular_file(*condition) && ::access(condition->c_str(), X_OK) == 0) return true;
    std::ofstream(state_dir() / (unit + ".skipped"), std::ios::app)
        << "ConditionFileIsExecutable=" << condition->string() << " was not met\n";
    return false;
  }
};

/// Tells `start`, which waits on the supervisor's standard output, that the first start is
/// settled: a child's pid is recorded, or no child could start.
void tell_started() {
  static bool told = false;
  if (told) return;
  told = true;
  merovane::core::sys::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), STDOUT_FILENO);
}

int supervise(const std::string& unit) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  ::sigaction(SIGTERM, &sa, nullptr);
  const UnitText u(unit);
  long restart_ms = u.restart_ms;
  if (const char* ms = std::getenv("FAKE_SYSTEMCTL_RESTART_MS")) restart_ms = std::atol(ms);
  const fs::path dir = state_dir();
  auto pause = [&] {
    for (long waited = 0; waited < restart_ms && !g_stop; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  while (!g_stop) {
    // Every restart is a start: a condition that no longer holds leaves the unit inactive.
    if (!u.condition_holds(unit)) {
      tell_started();
      return 0;
    }
    merovane::core::sys::UniqueFd out(::open(u.out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    merovane::core::sys::UniqueFd err(::open(u.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    LaunchOptions o;
    o.argv = u.argv;
    o.out = out ? Stdio::given(out.get()) : Stdio::null();
    o.err = err ? Stdio::given(err.get()) : Stdio::null();
    auto child = merovane::core::sys::launch(o);
    if (!child) {
      std::ofstream(dir / (unit + ".exits"), std::ios::app) << 203 << "\n";
      tell_started();
      pause();
      continue;
    }
    std::ofstream(dir / (unit + ".child")) << child->pid() << "\n";
    tell_started();
    std::optional<int> status;
    while (!status && !g_stop) {
      auto r = child->wait_for(std::chrono::milliseconds(50));
      if (r && *r) status = *r;
    }
    if (!status) {
      child->signal(SIGTERM);
      auto r = child->wait_for(std::chrono::seconds(10));
      if (!r || !*r) {
        child->signal(SIGKILL);
        child->wait();
      }
      break;
    }
    std::ofstream(dir / (unit + ".exits"), std::ios::app)
        << (WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status)) << "\n";
    pause();
  }
  return 0;
}

int stop(const std::string& unit) {
  const fs::path sup = state_dir() / (unit + ".sup");
  pid_t pid = read_pid(sup);
  if (alive(pid)) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 1500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove(sup);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--supervise") return supervise(args[1]);
  const fs::path dir = state_dir();
  fs::create_directories(dir);
  {
    std::ofstream log(dir / "calls.log", std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) log << (i ? " " : "") << args[i];
    log << "\n";
  }
  // A session without systemd's user instance: every verb fails as the real one does.
  if (fs::exists(dir / "no-bus")) {
    std::fputs("Failed to connect to bus: No such file or directory\n", stderr);
    return 1;
  }
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (a != "--user" && a != "--quiet") words.push_back(a);
  }
  if (words.empty()) return 1;
  const std::string& verb = words[0];
  const std::string unit = words.size() > 1 ? words.back() : "";
  if (verb == "daemon-reload" || verb == "enable" || verb == "show-environment") return 0;
  if (verb == "is-active") return alive(read_pid(dir / (unit + ".sup"))) ? 0 : 3;
  if (verb == "stop") return stop(unit);
  if (verb == "disable") return stop(unit);
  if (verb == "start") {
    if (fs::exists(dir / "fail-start")) return 1;
    if (!fs::exists(unit_file(unit))) return 5;
    if (alive(read_pid(dir / (unit + ".sup")))) return 0;
    if (!UnitText(unit).condition_holds(unit)) return 0;
    LaunchOptions o;
    o.argv = {fs::read_symlink("/proc/self/exe").string(), "--supervise", unit};
    o.group = merovane::core::sys::ProcessGroup::new_session;
    o.out = Stdio::pipe();
    o.err = Stdio::null();
    auto child = merovane::core::sys::launch(o);
    if (!child) return 1;
    std::ofstream(dir / (unit + ".sup")) << child->pid() << "\n";
    // The supervisor closes its output once the first child's pid is on disk (or it ends).
    merovane::core::sys::UniqueFd started = child->take_stdout();
    char byte;
    while (::read(started.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    child->detach();
    return 0;
  }
  return 1;
}
