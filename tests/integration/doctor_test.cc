// doctor through the real binary: stub programs (first and only on PATH, and as SHELL) decide
// each check, a tmpfs of a chosen size decides disk-free, `setpriv` runs it as nobody; then once
// with the machine's own commands.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/verbs/doctor.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace merovane::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kCargoRemedy =
    "install rustup (worker runs cargo jobs); harmless if this worker only runs non-rust classes";
constexpr std::string_view kSudoRemedy =
    "a worker must NOT hold passwordless sudo (every job could then act as root) - and root "
    "always does: adopt a dedicated unprivileged user instead";
// What service-enabled found, in words, and the commands as the README gives them.
constexpr std::string_view kServiceDetail =
    "merovane-worker.service is enabled; user tester lingers";
constexpr std::string_view kServiceRemedy =
    "run: systemctl --user enable --now merovane-worker.service && sudo loginctl enable-linger "
    "\"$USER\" (without linger the user manager, and this worker with it, is killed ~10 s after "
    "the last ssh session)";

constexpr std::string_view kBelowGcFloor =
    "below the 40 GB gc floor ([gc] disk_floor_gb): the daemon's gc removes warm caches at every "
    "pass and warns while it cannot free enough - make room, or lower the floor";

void write_stub_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

/// How the stubs answer.
struct Machine {
  bool git = true;
  bool cargo = true;
  std::optional<int> sudo_status = 1;  // none: no sudo at all
  std::string unit_state = "enabled";
  std::string linger = "yes";
  std::string expect_user = "tester";  // loginctl answers only for this user
  bool systemctl_hangs = false;
  bool shell_hangs = false;  // the login shell's start-up files never finish
};

/// A home whose state directory is a tmpfs of `state_kib`, and a stub directory for `m`; both
/// open to nobody.
class DoctorHome {
 public:
  DoctorHome(const Machine& m, std::uint64_t state_kib) {
    ::chmod(home_.path().c_str(), 0777);
    ::chmod(stubs_.path().c_str(), 0755);
    fs::create_directories(home_.path() / "state");
    mounted_ = ::mount("tmpfs", (home_.path() / "state").c_str(), "tmpfs", 0,
                       fmt::format("size={}k,mode=1777", state_kib).c_str()) == 0;
    const fs::path s = stubs_.path();
    // The login shell: checks it is asked as one, then runs the line with PATH as given.
    write_stub_script(s / "fakesh",
                 std::string(m.shell_hangs ? "/bin/sleep 60\n" : "") +
                 "[ \"$1\" = -l ] && [ \"$2\" = -i ] && [ \"$3\" = -c ] || exit 99\n"
                 "exec /bin/sh -c \"$4\"");
    // The login environment is read through env, as the daemon reads it.
    fs::create_symlink("/usr/bin/env", s / "env");
    if (m.git) write_stub_script(s / "git", "exit 0");
    if (m.cargo) write_stub_script(s / "cargo", "exit 0");
    if (m.sudo_status) {
      write_stub_script(s / "sudo", fmt::format("[ \"$*\" = '-n true' ] || exit 98\nexit {}", *m.sudo_status));
    }
    write_stub_script(s / "systemctl",
                 m.systemctl_hangs
                     ? std::string("sleep 60")
                     : fmt::format("[ \"$*\" = '--user is-enabled merovane-worker.service' ] || "
                                   "exit 97\necho {}\n[ {} = enabled ] || [ {} = static ]",
                                   m.unit_state, m.unit_state, m.unit_state));
    write_stub_script(s / "loginctl",
                 fmt::format("[ \"$*\" = 'show-user {} -p Linger --value' ] || exit 96\necho {}",
                             m.expect_user, m.linger));
  }
  ~DoctorHome() {
    if (mounted_) ::umount2((home_.path() / "state").c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& home() const { return home_.path(); }

  Env env() const {
    return {{"MEROVANE_HOME", home_.path().string()},
            {"PATH", stubs_.path().string()},
            {"SHELL", (stubs_.path() / "fakesh").string()},
            {"USER", "tester"},
            {"LOGNAME", "logname-user"}};
  }

 private:
  TempDir home_;
  TempDir stubs_;
  bool mounted_ = false;
};

RunResult doctor(const DoctorHome& h, bool as_nobody, Env overrides = {}) {
  Env env = h.env();
  for (auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> argv{MEROVANED_PATH, "doctor"};
  if (as_nobody) {
    argv.insert(argv.begin(), {"setpriv", "--reuid", "nobody", "--regid", "nogroup",
                               "--clear-groups"});
  }
  return run(argv, env);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

constexpr std::uint64_t kRoomy = 50ull << 20;  // 50 GiB in KiB: above the gc floor too

TEST(Doctor, AllPassAsNobody) {
  DoctorHome h(Machine{}, kRoomy);
  ASSERT_TRUE(h.mounted());
  auto r = doctor(h, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("  ok git-present \n"
                               "  ok cargo-present \n"
                               "  ok disk-free 50 GB free\n"
                               "  ok no-passwordless-sudo \n"
                               "  ok run-dir-writable {}\n"
                               "  ok service-enabled {}\n",
                               (h.home() / "run").string(), kServiceDetail));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(h.home() / "state" / "work"));
}

TEST(Doctor, WarnsOfTheFloorTheDaemonsGcWarnsOf) {
  // A home with room for jobs but below the gc floor: the daemon's gc warns at its first pass,
  // and doctor on the same home says so too rather than passing the disk.
  TempDir home;
  ASSERT_EQ(::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=30g,mode=0700"), 0);
  const std::shared_ptr<void> unmount(nullptr,
                                      [&](void*) { ::umount2(home.path().c_str(), MNT_DETACH); });
  // Passes come often: one that runs before the disk was first measured has nothing to judge.
  Daemon d(home.path(), {{"MEROVANE_GC_PERIOD_MS", "200"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // On a loaded machine a pass may take a while to end.
  ASSERT_TRUE(
      eventually([&] { return d.log().find("gc: stood down") != std::string::npos; },
                 std::chrono::seconds(60)))
      << d.log();
  const RunResult r = run({MEROVANED_PATH, "doctor"},
                          {{"MEROVANE_HOME", home.path().string()}, {"SHELL", "/bin/sh"}});
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(lines[2].rfind("warn disk-free 29 GB free -> ", 0), 0u) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(kBelowGcFloor)) << lines[2];
}

TEST(Doctor, EachCheckFailsOnItsOwn) {
  struct Case {
    const char* name;
    Machine machine;
    bool as_nobody = true;
    Env env = {};
    std::uint64_t state_kib = kRoomy;
    int line;  // 0-based: which line changes
    std::string expected;
    int status;
  };
  const Case cases[] = {
      {"no cargo", Machine{.cargo = false}, true, {}, kRoomy, 1,
       fmt::format("warn cargo-present  -> {}", kCargoRemedy), 0},
      {"no git", Machine{.git = false}, true, {}, kRoomy, 0,
       "RED  git-present  -> install git (apt install git)", 1},
      {"sudo works", Machine{.sudo_status = 0}, true, {}, kRoomy, 3,
       fmt::format("RED  no-passwordless-sudo  -> {}", kSudoRemedy), 1},
      {"root without sudo", Machine{.sudo_status = std::nullopt}, false, {}, kRoomy, 3,
       fmt::format("RED  no-passwordless-sudo  -> {}", kSudoRemedy), 1},
      {"root with sudo refusing", Machine{}, false, {}, kRoomy, 3,
       fmt::format("RED  no-passwordless-sudo  -> {}", kSudoRemedy), 1},
      {"unit static", Machine{.unit_state = "static"}, true, {}, kRoomy, 5,
       "  ok service-enabled merovane-worker.service is static; user tester lingers", 0},
      {"unit disabled", Machine{.unit_state = "disabled"}, true, {}, kRoomy, 5,
       fmt::format("RED  service-enabled merovane-worker.service is disabled, not enabled; user "
                   "tester lingers -> {}",
                   kServiceRemedy),
       1},
      {"not lingering", Machine{.linger = "no"}, true, {}, kRoomy, 5,
       fmt::format("RED  service-enabled merovane-worker.service is enabled; user tester does "
                   "not linger -> {}",
                   kServiceRemedy),
       1},
      {"no USER: LOGNAME", Machine{.expect_user = "logname-user"}, true, {{"USER", {}}}, kRoomy,
       5, "  ok service-enabled merovane-worker.service is enabled; user logname-user lingers", 0},
      {"no USER, LOGNAME: the uid", Machine{.expect_user = "65534"}, true,
       {{"USER", {}}, {"LOGNAME", {}}}, kRoomy, 5,
       "  ok service-enabled merovane-worker.service is enabled; user 65534 lingers", 0},
      {"systemctl hangs", Machine{.systemctl_hangs = true}, true,
       {{"MEROVANE_DOCTOR_COMMAND_MS", "500"}}, kRoomy, 5,
       fmt::format("RED  service-enabled systemctl --user gave no answer on "
                   "merovane-worker.service; user tester lingers -> {}",
                   kServiceRemedy),
       1},
      // Between the admission watermark and the gc floor: what the daemon's gc warns of.
      {"20 GiB free", Machine{}, true, {}, 20971520, 2,
       "warn disk-free 20 GB free -> " + std::string(kBelowGcFloor), 0},
      {"39 GiB free", Machine{}, true, {}, 39ull << 20, 2,
       "warn disk-free 39 GB free -> " + std::string(kBelowGcFloor), 0},
      {"40 GiB free", Machine{}, true, {}, 40ull << 20, 2, "  ok disk-free 40 GB free", 0},
      // A tmpfs counts whole pages: one page less is the least below the floor it can hold (the
      // single KiB below is the unit test's).
      {"a page less", Machine{}, true, {}, 20971520 - 4, 2,
       "RED  disk-free 19 GB free -> free disk below the 20 GB admission watermark", 1},
  };
  for (const auto& c : cases) {
    DoctorHome h(c.machine, c.state_kib);
    ASSERT_TRUE(h.mounted()) << c.name;
    auto r = doctor(h, c.as_nobody, c.env);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(lines[c.line], c.expected) << c.name;
    // The other checks are untouched by the change (root fails the sudo check everywhere).
    for (int i = 0; i < 6; ++i) {
      if (i == c.line || (i == 3 && !c.as_nobody)) continue;
      EXPECT_EQ(lines[i].rfind("  ok ", 0), 0u) << c.name << ": " << lines[i];
    }
    EXPECT_EQ(r.status, c.as_nobody ? c.status : 1) << c.name;
  }
}

// A login shell that only hangs is not a missing git: the line names the shell.
TEST(Doctor, ALoginShellThatDoesNotAnswerIsNamed) {
  DoctorHome h(Machine{.shell_hangs = true}, kRoomy);
  ASSERT_TRUE(h.mounted());
  auto r = doctor(h, true, {{"MEROVANE_DOCTOR_COMMAND_MS", "500"}});
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
  const std::string cause =
      "the login shell did not answer within 0.5 s -> find what holds up the start-up files of "
      "the login shell (SHELL), or give this user a quicker one: jobs start from its environment";
  EXPECT_EQ(lines[0], "RED  git-present " + cause);
  EXPECT_EQ(lines[1], "warn cargo-present " + cause);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(lines[i].rfind("  ok ", 0), 0u) << lines[i];
  EXPECT_EQ(r.status, 1);
}

TEST(Doctor, ALoginShellThatRunsNoCommandIsNamedInsteadOfTheProgram) {
  // git is there (jobs run it), but the login shell runs nothing: the line names the shell.
  TempDir shells;
  const fs::path exits = shells.path() / "exits-1";
  write_stub_script(exits, "exit 1");
  const std::string remedy =
      "give this user a login shell that runs commands (chsh -s /bin/bash), or set SHELL to one: "
      "jobs start from its environment";
  struct Case {
    std::string shell;
    std::string detail;
  };
  const Case cases[] = {
      {"/usr/sbin/nologin", "the login shell /usr/sbin/nologin exits with status 1 without "
                            "running a command"},
      {exits.string(), "the login shell " + exits.string() +
                           " exits with status 1 without running a command"},
      {(shells.path() / "missing").string(),
       "the login shell " + (shells.path() / "missing").string() + " cannot be started"},
      // It exits with 0, but jobs would get no environment from it.
      {"/bin/true",
       "the login shell /bin/true exits without running a command: it printed no environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    DoctorHome h(Machine{}, kRoomy);
    ASSERT_TRUE(h.mounted());
    auto r = doctor(h, false, {{"SHELL", c.shell}});
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
    EXPECT_EQ(lines[0], "RED  git-present " + c.detail + " -> " + remedy);
    EXPECT_EQ(lines[1], "warn cargo-present " + c.detail + " -> " + remedy);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Doctor, StartUpFilesThatEndTheShellAreNamedRatherThanTheShell) {
  // bash runs commands: what ends it before the command is in its start-up files, and no other
  // shell is the remedy. One that only ends interactive shells still gives jobs an environment.
  const std::string ends =
      "the login shell /bin/bash ends before it runs a command, with -i and without: its "
      "start-up files exit or exec another program first -> let the start-up files of the login "
      "shell (SHELL) return when it is given a command - no exit, no exec of another program "
      "there: jobs start from its environment";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string git_line;
    std::string cargo_line;
  };
  const Case cases[] = {
      {"a .profile that exits", {{".profile", "exit 0\n"}}, "RED  git-present " + ends,
       "warn cargo-present " + ends},
      // The machine's /etc/profile sets a PATH of its own: the stubs are put back first.
      {"a .bashrc that execs tmux in interactive shells",
       {{".profile", "PATH=\"$STUBS:$PATH\"\n. \"$HOME/.bashrc\"\n"},
        {".bashrc", "case $- in *i*) ;; *) return ;; esac\nexec \"$HOME/tmux\"\n"},
        {"tmux", "#!/bin/sh\necho 'open terminal failed: not a terminal' >&2\nexit 1\n"}},
       "  ok git-present ", "  ok cargo-present "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorHome h(Machine{}, kRoomy);
    ASSERT_TRUE(h.mounted());
    TempDir user_home;
    for (const auto& [name, text] : c.files) {
      std::ofstream(user_home / name) << text;
      ::chmod((user_home / name).c_str(), 0755);
    }
    auto r = doctor(h, false,
                    {{"SHELL", "/bin/bash"},
                     {"HOME", user_home.path().string()},
                     {"STUBS", h.env().at("PATH")}});
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
    EXPECT_EQ(lines[0], c.git_line);
    EXPECT_EQ(lines[1], c.cargo_line);
    EXPECT_EQ(r.out.find("chsh"), std::string::npos) << r.out;
  }
}

TEST(Doctor, TypedInATerminalItJudgesTheLoginShellAsWithoutOne) {
  // An interactive login shell in the terminal's session, but not in its foreground, is stopped
  // by the terminal (dash, bash and zsh all take it so): doctor must run it where none can.
  TempDir shells;
  const fs::path interactive = shells.path() / "interactive";
  write_stub_script(interactive, "exec /bin/sh -i -c \"$4\"");
  DoctorHome h(Machine{}, kRoomy);
  ASSERT_TRUE(h.mounted());
  Env env = h.env();
  env["SHELL"] = interactive.string();
  Terminal tty;
  ASSERT_TRUE(tty.start({MEROVANED_PATH, "doctor"}, make_env(env)));
  // Far below the two waits of the login shell's bound that a stopped shell costs.
  EXPECT_EQ(tty.wait_exit(std::chrono::seconds(20)), 1) << tty.output();
  const auto lines = lines_of(tty.output());
  ASSERT_EQ(lines.size(), 6u) << tty.output();
  EXPECT_EQ(lines[0], "  ok git-present \r");
  EXPECT_EQ(lines[1], "  ok cargo-present \r");
}

TEST(Doctor, RunDirectoryThatCannotBeWritten) {
  // An existing directory nobody may not write: creating it "succeeds", using it would not.
  {
    DoctorHome h(Machine{}, kRoomy);
    ASSERT_TRUE(h.mounted());
    fs::create_directories(h.home() / "run");
    ::chmod((h.home() / "run").c_str(), 0755);
    auto r = doctor(h, true);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[4], fmt::format("RED  run-dir-writable {} -> the socket dir must be writable",
                                    (h.home() / "run").string()));
    EXPECT_EQ(r.status, 1);
  }
  // A file in the directory's place.
  {
    DoctorHome h(Machine{}, kRoomy);
    ASSERT_TRUE(h.mounted());
    std::ofstream(h.home() / "run") << "x";
    auto r = doctor(h, false);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[4].rfind("RED  run-dir-writable ", 0), 0u) << lines[4];
  }
}

TEST(Doctor, HomeUnresolved) {
  auto r = run({MEROVANED_PATH, "doctor"}, {{"MEROVANE_HOME", {}}, {"HOME", {}}});
  EXPECT_EQ(r.status, 69);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "doctor: neither MEROVANE_HOME nor HOME is set in the environment\n");
}

/// Whether `program` is an executable file in a directory of this process's PATH.
bool on_own_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The machine's own git, cargo, sudo, systemctl and loginctl: a root container without sudo or
// systemd fails exactly the sudo and service checks. The login shell is the test's own (this
// machine's may take a minute to start), looking on this process's PATH.
TEST(Doctor, RealCommandsInARootContainer) {
  if (::geteuid() != 0 || std::system("command -v sudo >/dev/null 2>&1") == 0 ||
      fs::exists("/run/systemd/system")) {
    GTEST_SKIP() << "needs root, no sudo and no systemd";
  }
  DoctorHome h(Machine{}, kRoomy);  // its tmpfs keeps disk-free independent of this disk
  ASSERT_TRUE(h.mounted());
  auto r = run({MEROVANED_PATH, "doctor"},
               {{"MEROVANE_HOME", h.home().string()},
                {"HOME", h.home().string()},
                {"SHELL", h.env().at("SHELL")}});
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
  EXPECT_EQ(lines[0], "  ok git-present ");
  EXPECT_EQ(lines[1], on_own_path("cargo") ? std::string("  ok cargo-present ")
                                           : fmt::format("warn cargo-present  -> {}", kCargoRemedy));
  EXPECT_EQ(lines[2], "  ok disk-free 50 GB free");
  EXPECT_EQ(lines[3], fmt::format("RED  no-passwordless-sudo  -> {}", kSudoRemedy));
  EXPECT_EQ(lines[4], fmt::format("  ok run-dir-writable {}", (h.home() / "run").string()));
  EXPECT_EQ(lines[5], fmt::format("RED  service-enabled systemctl --user gave no answer on "
                                  "merovane-worker.service; loginctl gave no answer on user {}'s "
                                  "linger -> {}",
                                  ::getuid(), kServiceRemedy));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace merovane::testing
