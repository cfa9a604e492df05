#include "coord/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "coord/timing.h"
#include "core/build.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_lock.h"
#include "core/log/format.h"
#include "core/sys/process.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"
#include "proto/json/value.h"

namespace merovane::coord {

namespace {

constexpr std::size_t kMaxFrameLine = 1024 * 1024;

/// One template, so the same inputs give the same bytes. The condition keeps a unit left
/// enabled after its program was removed (a purged package takes `uninstall` with it) from
/// starting, and from being restarted every 10 s for ever.
constexpr std::string_view kUnitTemplate =
    "[Unit]\n"
    "Description=Merovane coordinator - keeps a link to each worker and shows the fleet in the "
    "tray app\n"
    "ConditionFileIsExecutable={program}\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "ExecStart={exec} serve\n"
    "Restart=always\n"
    "RestartSec=10\n"
    "{output}"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

constexpr std::string_view kOutputToFiles =
    "StandardOutput=append:{logs}/coordinator.out.log\n"
    "StandardError=append:{logs}/coordinator.err.log\n";

/// systemd expands "%" specifiers everywhere and "$" variables in command lines; a path holding
/// either, a space or a quote must reach the program unchanged.
std::string escape_specifiers(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string quote_exec(std::string_view path) {
  std::string out = "\"";
  for (char c : escape_specifiers(path)) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

std::string lossy(const std::filesystem::path& p) {
  // Invalid UTF-8 would make the unit unreadable; such bytes become U+FFFD.
  const std::string& s = p.native();
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool run_systemctl(std::vector<std::string> args, bool quiet) {
  core::sys::LaunchOptions o;
  o.argv = {"systemctl", "--user"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = quiet ? core::sys::Stdio::null() : core::sys::Stdio::inherit();
  o.err = quiet ? core::sys::Stdio::null() : core::sys::Stdio::inherit();
  auto child = core::sys::launch(o);
  if (!child) return false;
  auto status = core::sys::wait_child(*child);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class SystemdUserManager final : public ServiceManager {
 public:
  explicit SystemdUserManager(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path definition_path() const override { return dir_ / unit(); }
  std::string definition_text(const std::filesystem::path& coordinator,
                              const std::optional<std::filesystem::path>& logs) const override {
    return systemd_unit_text(coordinator, logs);
  }
  bool reachable() override { return run_systemctl({"show-environment"}, true); }
  bool print() override { return run_systemctl({"is-active", "--quiet", unit()}, true); }
  bool bootout() override { return run_systemctl({"stop", unit()}, false); }
  bool enable() override {
    bool reloaded = run_systemctl({"daemon-reload"}, false);
    return run_systemctl({"enable", unit()}, false) && reloaded;
  }
  bool bootstrap() override { return run_systemctl({"start", unit()}, false); }
  bool remove(ToolOutput output) override {
    return run_systemctl({"disable", "--now", unit()}, output == ToolOutput::discarded);
  }
  std::string_view bootstrap_name() const override { return "systemctl start"; }

 private:
  static std::string unit() { return std::string(kServiceLabel) + ".service"; }
  std::filesystem::path dir_;
};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string systemd_unit_text(const std::filesystem::path& coordinator,
                              const std::optional<std::filesystem::path>& logs) {
  // One pass over each template: a path holding a placeholder's name stays as it is.
  const std::string output =
      logs ? fmt::format(kOutputToFiles, fmt::arg("logs", escape_specifiers(lossy(*logs))))
           : std::string();
  // A condition's value is the rest of its line, unquoted; only specifiers are expanded in it.
  return fmt::format(kUnitTemplate, fmt::arg("program", escape_specifiers(lossy(coordinator))),
                     fmt::arg("exec", quote_exec(lossy(coordinator))),
                     fmt::arg("output", output));
}

std::optional<std::filesystem::path> service_log_dir([[maybe_unused]] const std::string& home) {
#ifdef __APPLE__
  return std::filesystem::path(home) / "Library/Logs/Merovane";
#else
  return std::nullopt;
#endif
}

std::optional<std::string> unit_value_refusal(std::string_view what, std::string_view value) {
  const std::string text = core::text::utf8_lossy(value);
  const std::string shown = core::telemetry::escape_control(text);
  if (shown == text) return std::nullopt;
  return fmt::format("{} holds a control character, which cannot be written into the unit file: {}",
                     what, shown);
}

std::unique_ptr<ServiceManager> systemd_user_manager(std::filesystem::path unit_dir) {
  return std::make_unique<SystemdUserManager>(std::move(unit_dir));
}

std::filesystem::path user_unit_dir(const std::string& home) {
  auto xdg = env_text("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg) / "systemd/user";
  return std::filesystem::path(home) / ".config/systemd/user";
}

/// How long the running coordinator may take to answer one question of the install.
constexpr std::chrono::seconds kInstallAnswerLimit{2};

std::optional<std::string> running_mirror_build(const core::paths::Paths& paths) {
  const auto sock = paths.coordinator_socket();
  core::sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  timeval limit{kInstallAnswerLimit.count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string line;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    line.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
    // A peer that never ends its line must not grow this without bound.
    if (line.size() > kMaxFrameLine) return std::nullopt;
  }
  auto parsed = proto::json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& m : parsed->members) {
    if (m.key == "mirror_build") {
      if (m.value.kind != proto::json::Value::Kind::kString) return std::nullopt;
      return m.value.text;
    }
  }
  return std::nullopt;
}

InstallWaits InstallWaits::from_env() {
  InstallWaits waits;
  // The wait for the new coordinator's answer stays whole: it ends at the first answer, and
  // what it waits for is a real program's start, which no test timing makes quicker; cut to a
  // twentieth it was shorter than that start on a busy machine.
  if (fast_test_timing()) {
    waits.gone_pause /= 20;
    waits.start_pause /= 20;
  }
  return waits;
}

std::chrono::milliseconds InstallWaits::longest_run() const {
  return gone_tries * gone_pause + start_tries * start_pause +
         answer_tries * (answer_pause + std::chrono::milliseconds(kInstallAnswerLimit));
}

int run_install(const InstallWaits& waits) {
  constexpr int kFail = 70;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    fmt::print(stderr, "merovane-coordinator install: {}\n", ec.message());
    return kFail;
  }
  // An empty HOME would put the unit and the logs below "/", which root may write.
  auto home = env_text("HOME");
  if (!home || home->empty() || (*home)[0] != '/') {
    fmt::print(stderr, "merovane-coordinator install: HOME is not set or not absolute\n");
    return kFail;
  }
  // Both reach what install writes: the executable the unit's text, HOME the unit's folder
  // (and, on the Mac, its log paths).
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"the executable's path",
                                                                           exe.native()},
                             std::pair<std::string_view, std::string_view>{"HOME", *home}}) {
    if (auto why = unit_value_refusal(what, value)) {
      fmt::print(stderr, "merovane-coordinator install: {}\n", *why);
      return kFail;
    }
  }
  const std::optional<std::filesystem::path> logs = service_log_dir(*home);
  auto manager = systemd_user_manager(user_unit_dir(*home));
  const auto def_path = manager->definition_path();
  const std::string text = manager->definition_text(exe, logs);
  const std::string build(core::build::build_id_static());

  // Without a service manager every step below would fail on its own, and an offline `enable`
  // would still leave the unit enabled for a manager that may come later: say it once, change
  // nothing (not even the install lock's file). A service that runs answers, so only a manager
  // that does not know it is asked whether it is there at all.
  const auto no_manager = [&] {
    fmt::print(stderr,
               "merovane-coordinator install: no user service manager answers in this session "
               "(systemctl --user cannot reach systemd's user instance) - nothing was installed. "
               "Run the mirror by hand instead: merovane-coordinator serve (in a terminal of its "
               "own, or from your session's autostart)\n");
    return kFail;
  };
  if (!manager->print() && !manager->reachable()) return no_manager();

  auto paths = core::paths::Paths::resolve_coordinator();
  // Two installs at once are serialised: the second waits for the whole of the first, and no
  // longer (a holder past that is stuck, and waiting on would hang the install for good). Without
  // a usable lock file it goes on alone.
  std::optional<core::sys::SysResult<core::fs::FileLock>> lock;
  if (paths) {
    lock.emplace(core::fs::FileLock::acquire(paths->run / core::paths::kMirrorInstallLock,
                                             waits.longest_run() + core::fs::lock_wait_bound()));
    if (!*lock && core::fs::FileLock::is_held(lock->error())) {
      fmt::print(stderr, "merovane-coordinator install: {}\n", lock->error().text());
      return kFail;
    }
  }
  auto answers_current = [&] { return paths && running_mirror_build(*paths) == build; };

  auto on_disk = core::fs::read_file(def_path);
  const bool same = on_disk && *on_disk == text;
  if (same && manager->print() && answers_current()) {
    fmt::print("mirror already installed and current: {}\n", kServiceLabel);
    return 0;
  }

  // The manager may have gone while this install waited for another.
  if (!manager->reachable()) return no_manager();
  std::filesystem::create_directories(def_path.parent_path(), ec);
  if (!ec && logs) std::filesystem::create_directories(*logs, ec);
  if (ec) {
    fmt::print(stderr, "merovane-coordinator install: {}\n", ec.message());
    return kFail;
  }
  if (auto w = core::fs::write_file_atomic(def_path, text, 0644); !w) {
    fmt::print(stderr, "merovane-coordinator install: {}\n", w.error().text());
    return kFail;
  }

  manager->bootout();
  for (int i = 0; i < waits.gone_tries && manager->print(); ++i) {
    std::this_thread::sleep_for(waits.gone_pause);
  }
  manager->enable();
  bool started = false;
  for (int i = 0; i < waits.start_tries && !started; ++i) {
    started = manager->bootstrap();
    if (!started) std::this_thread::sleep_for(waits.start_pause);
  }
  if (!started) {
    fmt::print(stderr, "merovane-coordinator install: {} failed (see {})\n",
               manager->bootstrap_name(), def_path.string());
    return kFail;
  }
  for (int i = 0; i < waits.answer_tries; ++i) {
    if (answers_current()) {
      fmt::print("mirror installed: {} (serving on the coordinator socket)\n", kServiceLabel);
      return 0;
    }
    std::this_thread::sleep_for(waits.answer_pause);
  }
  fmt::print("mirror installed: {} (bootstrapped; not yet answering on the socket)\n",
             kServiceLabel);
  return 0;
}

int run_uninstall() {
  constexpr int kFail = 70;
  auto home = env_text("HOME").value_or("");
  auto manager = systemd_user_manager(user_unit_dir(home));
  const auto def_path = manager->definition_path();
  std::error_code ec;
  const bool written = std::filesystem::symlink_status(def_path, ec).type() !=
                       std::filesystem::file_type::not_found;
  if (!manager->reachable()) {
    if (!written) {
      fmt::print("mirror not installed: {} (no unit file at {}, and no user service manager "
                 "answers in this session)\n",
                 kServiceLabel, def_path.string());
      return 0;
    }
    // Without the unit file a later `disable` could not find the links that enable made: keep
    // it for an uninstall where the manager answers.
    fmt::print(stderr,
               "merovane-coordinator uninstall: no user service manager answers in this session "
               "(systemctl --user cannot reach systemd's user instance) - the mirror was not "
               "stopped or disabled, and {} stays. Run merovane-coordinator uninstall again in a "
               "session where systemctl --user works\n",
               def_path.string());
    return kFail;
  }
  // Nothing of ours to disable: systemctl's complaint about a unit it does not know would only
  // puzzle; one it knows from elsewhere (a package's) is disabled all the same.
  const bool disabled =
      manager->remove(written ? ToolOutput::shown : ToolOutput::discarded);
  if (!disabled && written) {
    fmt::print(stderr,
               "merovane-coordinator uninstall: systemctl --user disable --now {}.service failed "
               "(its words are above) - {} stays\n",
               kServiceLabel, def_path.string());
    return kFail;
  }
  std::filesystem::remove(def_path, ec);
  fmt::print("mirror removed: {}\n", kServiceLabel);
  return 0;
}

}  // namespace merovane::coord
