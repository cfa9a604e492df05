/*
 * Checks how requirement entries such as "cargo:nextest>=0.9.60" are split, turned into shell
 * commands and judged on a worker. The earlier tests compare text and versions without starting a
 * process. The later ones run real processes: FakeHost writes small scripts into a temporary PATH,
 * and its context() carries that PATH, a working directory and time limits into the check. Two
 * tests change SHELL, which belongs to the whole process, and put it back at their end, so nothing
 * else in the process may read it meanwhile.
 */
#include "agent/jobs/requirements.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using O = RequirementOutcome;

using merovane::testing::slurp;
using merovane::testing::TempDir;
using merovane::testing::write_script;

/// A temporary PATH holding fake tools and the few real ones the shell tests pipe into, so the
/// host's own node, nvcc or rustup never answer.
struct FakeHost {
  FakeHost() {
    bin = dir.path() / "bin";
    sys = dir.path() / "sys";
    home = dir.path() / "home";
    fs::create_directories(sys);
    fs::create_directories(home);
    // Linked one by one instead of putting /usr/bin on the PATH, which would let the host's own
    // tools answer for names that must be absent, such as ninja.
    for (const char* tool : {"sh", "grep", "head", "sleep", "cat"}) {
      for (const char* d : {"/usr/bin/", "/bin/"}) {
        fs::path real = fs::path(d) / tool;
        if (fs::exists(real)) {
          fs::create_symlink(real, sys / tool);
          // Where /usr/bin and /bin both hold the tool, a second create_symlink would throw
          // because the link already exists.
          break;
        }
      }
    }
    write_script(bin / "cmake", "exit 0\n");
    // Carries a second number, 2024, after the version, so only taking the first token gives
    // 3.10.2. Its middle part, 10, also sorts before 9 as text, which shows up a comparison that
    // is not numeric.
    write_script(bin / "fakever", "echo 'fakever version 3.10.2 (built 2024)'\n");
    write_script(bin / "nodigits", "echo 'no version here'\n");
    write_script(bin / "silent", "exit 0\n");
    // Unknown subcommands fail with 101, so an entry like cargo:llvm-cov is unmet although cargo
    // itself is present.
    write_script(bin / "cargo",
               "case \"$1\" in\n"
               "  nextest) echo 'cargo-nextest 0.9.61'; exit 0;;\n"
               "  hang) exec sleep 3;;\n"
               "  *) echo \"error: no such command: $1\" >&2; exit 101;;\n"
               "esac\n");
    write_script(bin / "node", "echo v18.19.0\n");
    write_script(bin / "nvcc", "echo 'Cuda compilation tools, release 12.4, V12.4.131'\n");
    // Written to stderr, as the real java does: the jdk test finds the version only because its
    // command merges stderr into the pipe.
    write_script(bin / "java", "echo 'openjdk version \"17.0.2\" 2022-01-18' >&2\n");
    // The "(default)" suffix and the target triple after the toolchain name mean a toolchain can
    // only be matched by its beginning, while an installed target stands alone on its line and is
    // matched whole.
    write_script(bin / "rustup",
               "if [ \"$1 $2\" = 'toolchain list' ]; then\n"
               "  echo 'stable-x86_64-unknown-linux-gnu (default)'\n"
               "  echo '1.75.0-x86_64-unknown-linux-gnu'\n"
               "elif [ \"$1 $2 $3\" = 'target list --installed' ]; then\n"
               "  echo x86_64-unknown-linux-gnu\n"
               "  echo wasm32-unknown-unknown\n"
               "else exit 1; fi\n");
    write_script(bin / "uv", "exit 0\n");
    // Succeeds only with -q as its first argument and ./marker in the current directory, so a met
    // probe proves that both the arguments and the working directory reached it.
    write_script(bin / "pg_isready", "[ \"$1\" = -q ] && [ -f ./marker ]\n");
    write_script(bin / "failing", "exit 3\n");
    // With exec the script itself becomes the sleep, instead of a shell waiting on a child.
    write_script(bin / "hang", "exec sleep 3\n");
    // The shell's printf turns the octal \377 into the byte 0xFF, which cannot occur in valid
    // UTF-8. The script exits 0, so its output is the only ground for turning it down.
    write_script(bin / "notutf8", "printf 'ok\\377\\n'\n");
    // Blanks on both sides of the first line and a second line after it: the expected answer is
    // the trimmed "v1.2.3" alone.
    write_script(bin / "oneline", "printf '  \\tv1.2.3  \\nsecond\\n'\n");
    // The first line holds only blanks, so there is no answer; "second" must not be taken in its
    // place.
    write_script(bin / "blank", "printf '   \\nsecond\\n'\n");
    std::ofstream(home / "marker") << "";
    // The fakes come first and the linked real tools after them; no other directory is searched.
    path = bin.string() + ":" + sys.string();
  }
  RequirementContext context(bool allow_probes = true) const {
    RequirementContext c;
    c.workdir = home.string();
    c.path = path;
    c.allow_probes = allow_probes;
    // Far above what a fake tool takes even on a loaded machine; the hanging cases set their own.
    c.shell_timeout = 10s;
    c.probe_timeout = 10s;
    return c;
  }
  TempDir dir;
  fs::path bin, sys, home;
  std::string path;
};

TEST(RequirementKinds, TableHasTheFixedRowsInOrder) {
  ASSERT_EQ(requirement_kinds.size(), 15u);
  // Each name is followed by a space, so the expected strings end in one too.
  std::string names, versioned, macos;
  for (const auto& k : requirement_kinds) {
    names += std::string(k.name) + " ";
    if (k.minimum_version) versioned += std::string(k.name) + " ";
    if (k.macos) macos += std::string(k.name) + " ";
    EXPECT_FALSE(k.description.empty());
  }
  EXPECT_EQ(names,
            "bin py cargo rustup rustup-target xcrun check brew cask node cuda uv xcode-clt jdk "
            "probe ");
  EXPECT_EQ(versioned, "bin py cargo check ");
  EXPECT_EQ(macos, "xcrun brew cask xcode-clt ");
  // Kind names are matched with their case.
  EXPECT_EQ(find_requirement_kind("Bin"), nullptr);
  EXPECT_EQ(find_requirement_kind("rustup-target")->name, "rustup-target");
}

// An entry without a colon is a bin entry, so "uv" asks for a program and "uv:" names the uv kind.
// The first colon ends the kind, and later ones stay in the argument. A ">=" with nothing but
// blanks after it leaves no minimum, and a probe keeps its ">=" as part of the command.
TEST(ParseRequirement, SplitsKindArgumentAndMinimum) {
  struct Case {
    std::string entry, kind, argument;
    std::optional<std::string> minimum;
  };
  const Case cases[] = {
      {"cmake", "bin", "cmake", std::nullopt},
      {"uv", "bin", "uv", std::nullopt},
      {"uv:", "uv", "", std::nullopt},
      {"  cargo:nextest >= 0.9.60  ", "cargo", "nextest", "0.9.60"},
      {"bin:cmake>=", "bin", "cmake", std::nullopt},
      {"bin:cmake>=   ", "bin", "cmake", std::nullopt},
      {"cmake>=3.20", "bin", "cmake", "3.20"},
      {"\xc2\xa0" "bin:git\xe3\x80\x80", "bin", "git", std::nullopt},  // Unicode blanks
      {"probe: pg_isready -q >=1", "probe", "pg_isready -q >=1", std::nullopt},
      {"Bin:git", "Bin", "git", std::nullopt},
      {" node :18", "node ", "18", std::nullopt},  // the kind is not trimmed again
      {"bin:a:b", "bin", "a:b", std::nullopt},
      {"", "bin", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto p = parse_requirement(c.entry);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.argument, c.argument);
    EXPECT_EQ(p.minimum ? std::optional<std::string>(*p.minimum) : std::nullopt, c.minimum);
  }
}

// An entry has no shell test when its kind is unknown or is probe, when a needed argument is
// empty, or when a version does not start with a digit.
TEST(ProbeCommand, BuildsTheShellTestOfEachKind) {
  // Single quotes are dropped from an argument, so it cannot end the quoting around it: "it's$(rm
  // -rf /)" becomes the inert word 'its$(rm -rf /)'. A rustup name is also escaped for grep. For
  // node only the leading digits count, so 20.1 asks for any v20. The character required after a
  // cuda or jdk number keeps 1 from matching 12 or 17.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"cmake", "command -v 'cmake' >/dev/null 2>&1"},
      {"py:black", "command -v 'black' >/dev/null 2>&1"},
      {"check:perf", "command -v 'perf' >/dev/null 2>&1"},
      {"bin:it's$(rm -rf /)", "command -v 'its$(rm -rf /)' >/dev/null 2>&1"},
      {"cargo:nextest", "cargo 'nextest' --version >/dev/null 2>&1"},
      {"xcrun:metal", "xcrun --find 'metal' >/dev/null 2>&1"},
      {"brew:jq", "brew list --formula 'jq' >/dev/null 2>&1"},
      {"cask:docker", "brew list --cask 'docker' >/dev/null 2>&1"},
      {"rustup-target:wasm32-unknown-unknown",
       "rustup target list --installed 2>/dev/null | grep -qx 'wasm32-unknown-unknown'"},
      {"rustup:1.75.0", "rustup toolchain list 2>/dev/null | grep -q '^1\\.75\\.0'"},
      {"rustup:a'b*", "rustup toolchain list 2>/dev/null | grep -q '^ab\\*'"},
      {"node:18", "node --version 2>/dev/null | grep -q '^v18\\.'"},
      {"node:20.1", "node --version 2>/dev/null | grep -q '^v20\\.'"},
      {"cuda:12", "nvcc --version 2>&1 | grep -Eq 'release 12[.,]'"},
      {"jdk:17", "java -version 2>&1 | head -n 1 | grep -Eq '\"17[.\"]'"},
      {"uv:", "command -v uv >/dev/null 2>&1"},
      {"uv:anything", "command -v uv >/dev/null 2>&1"},
      {"xcode-clt:", "xcode-select -p >/dev/null 2>&1"},
      {"node:latest", std::nullopt},
      {"cuda:x12", std::nullopt},
      {"jdk:", std::nullopt},
      {"bin:", std::nullopt},
      {"brew:", std::nullopt},
      {"probe:true", std::nullopt},
      {"Bin:git", std::nullopt},
      {"zig:0.11", std::nullopt},
  };
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(probe_command(entry), want);
  }
}

TEST(VersionCommand, OnlyForKindsThatAcceptAMinimum) {
  EXPECT_EQ(version_command("cargo:nextest>=1"), "cargo 'nextest' --version 2>&1 | head -n 1");
  EXPECT_EQ(version_command("cmake>=3"), "'cmake' --version 2>&1 | head -n 1");
  EXPECT_EQ(version_command("py:black"), "'black' --version 2>&1 | head -n 1");
  EXPECT_EQ(version_command("check:perf"), "'perf' --version 2>&1 | head -n 1");
  // The node kind takes no minimum, so even an entry that writes one gets no version command.
  EXPECT_EQ(version_command("node:20>=20.1"), std::nullopt);
  EXPECT_EQ(version_command("bin:>=1"), std::nullopt);
  EXPECT_EQ(version_command("probe:x"), std::nullopt);
}

TEST(Versions, TokensOrderAndMinimums) {
  EXPECT_EQ(first_version_token("cargo-nextest 0.9.61"), "0.9.61");
  // A dot counts only with a digit after it: "18.2." gives "18.2", and "v1..2" ends at "1".
  EXPECT_EQ(first_version_token("clang version 18.2."), "18.2");
  EXPECT_EQ(first_version_token("v1..2"), "1");
  EXPECT_EQ(first_version_token("no digits"), std::nullopt);
  EXPECT_EQ(leading_digits("18abc"), "18");
  EXPECT_EQ(leading_digits("v18"), std::nullopt);
  EXPECT_EQ(leading_digits(""), std::nullopt);

  struct Case {
    std::string a, b;
    bool less;
  };
  // Parts are compared as numbers and a missing part is 0, so 1.2 equals 1.2.0 and neither is
  // less. A part that is no number is 0 as well: 1.x reads as 1.0, which is below 1.0.1.
  const Case order[] = {
      {"1.2", "1.2.0", false},  {"1.2.0", "1.2", false},
      {"1.9", "1.10", true},    {"1.10", "1.9", false},
      {"0.9.60", "0.9.61", true},
      {"99999999999999999999", "1", true},  // too large for 64 bits: 0
      {"1.x", "1.0.1", true},
  };
  for (const auto& c : order) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(version_less_than(c.a, c.b), c.less);
  }
  EXPECT_TRUE(version_at_least("cargo-nextest 0.9.61", "0.9.60"));
  EXPECT_TRUE(version_at_least("tool 1.2", "1.2.0"));
  EXPECT_FALSE(version_at_least("tool 1.9", "1.10"));
  // Without digits on either side there is nothing to compare, and the minimum counts as not
  // reached.
  EXPECT_FALSE(version_at_least("no version", "1"));
  EXPECT_FALSE(version_at_least("tool 2", "latest"));
}

TEST(ProbeArgv, RefusesPathsOptionsQuotesAndControls) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(valid_probe_argv(V{"pg_isready", "-q"}));
  EXPECT_TRUE(valid_probe_argv(V{"tool", "caf\xc3\xa9"}));
  EXPECT_FALSE(valid_probe_argv(V{}));
  EXPECT_FALSE(valid_probe_argv(V{"/usr/bin/true"}));
  // The leading dash is refused only for the program's name; as a later argument, -q above is
  // accepted.
  EXPECT_FALSE(valid_probe_argv(V{"-x"}));
  EXPECT_FALSE(valid_probe_argv(V{""}));
  EXPECT_FALSE(valid_probe_argv(V{"tool", ""}));
  EXPECT_FALSE(valid_probe_argv(V{"tool", "it's"}));
  EXPECT_FALSE(valid_probe_argv(V{"tool", "a\x01"}));
  EXPECT_FALSE(valid_probe_argv(V{"tool", "a\x7f"}));
  // These two bytes are U+0085, a control character beyond ASCII, while the é accepted above is
  // also two bytes: the check has to look at characters, not at single high bytes.
  EXPECT_FALSE(valid_probe_argv(V{"tool", "a\xc2\x85"}));
}

TEST(LoginShellCommand, UsesThePathOrTheLoginShell) {
  auto with = login_shell_command("true", "/x");
  EXPECT_EQ(with.argv, (std::vector<std::string>{"/bin/sh", "-c", "true"}));
  EXPECT_EQ(with.path, "/x");
  const char* old = std::getenv("SHELL");
  // Copied before the first setenv, which may invalidate the pointer getenv returned. Afterwards
  // old only tells whether SHELL was set at all.
  std::string saved = old ? old : "";
  ::setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(login_shell_command("true", std::nullopt).argv,
            (std::vector<std::string>{"/bin/zsh", "-l", "-i", "-c", "true"}));
  ::setenv("SHELL", "/bin/\xff", 1);
  EXPECT_EQ(login_shell_command("true", std::nullopt).argv.front(), "/bin/sh");
  ::unsetenv("SHELL");
  EXPECT_EQ(login_shell_command("true", std::nullopt).argv.front(), "/bin/sh");
  if (old) ::setenv("SHELL", saved.c_str(), 1);
}

TEST(CheckRequirements, TableOfEntriesAgainstFakeTools) {
  FakeHost host;
  struct Case {
    std::string entry;
    O want;
  };
  // fakever reports 3.10.2, so 3.9.9 is met because 10 is above 9, and 3.10.3 is not. In the same
  // way nextest 0.9.61 fails 0.10. An empty minimum leaves a plain presence test, which is why
  // cmake passes without printing a version.
  const Case cases[] = {
      {"cmake", O::met},
      {"bin:cmake", O::met},
      {"bin:cmake>=", O::met},
      {"bin:ninja", O::unmet},
      {"bin:", O::unmet},
      {"Bin:cmake", O::unmet},
      {"zig:0.11", O::unmet},
      {"py:fakever", O::met},
      {"check:fakever>=3.10", O::met},
      {"bin:fakever>=3.9.9", O::met},
      {"bin:fakever>=3.10.2", O::met},
      {"bin:fakever>=3.10.3", O::unmet},
      {"bin:fakever>=4", O::unmet},
      {"bin:fakever>=latest", O::unmet},  // a minimum without digits
      {"bin:nodigits>=1", O::unmet},      // a version line without digits
      {"bin:silent>=1", O::unmet},        // no version line at all
      {"cargo:nextest", O::met},
      {"cargo:nextest>=0.9.60", O::met},
      {"cargo:nextest>=0.10", O::unmet},
      {"cargo:llvm-cov", O::unmet},
      {"rustup:stable", O::met},
      {"rustup:1.75.0", O::met},
      {"rustup:1x75", O::unmet},  // dots are literal
      {"rustup:nightly", O::unmet},
      {"rustup-target:wasm32-unknown-unknown", O::met},
      {"rustup-target:wasm32", O::unmet},  // whole lines only
      {"node:18", O::met},
      {"node:20", O::unmet},
      {"node:latest", O::unmet},
      {"node:18>=18.1", O::unmet},  // node has no version command
      {"cuda:12", O::met},
      {"cuda:1", O::unmet},
      {"jdk:17", O::met},
      {"jdk:1", O::unmet},
      {"uv:", O::met},
      {"uv:ignored", O::met},
      {"uv", O::met},  // bin:uv
      // macOS tools are never found on a Linux worker.
      {"xcrun:metal", O::unmet},
      {"brew:jq", O::unmet},
      {"cask:docker", O::unmet},
      {"xcode-clt:", O::unmet},
      {"brew:", O::unmet},
      {"probe: pg_isready -q", O::met},  // runs in the working directory holding ./marker
      {"probe:pg_isready", O::unmet},
      {"probe:failing", O::unmet},
      {"probe:absent-tool", O::unmet},
      {"probe:/usr/bin/true", O::unmet},
      {"probe:-x", O::unmet},
      {"probe:pg_isready 'q'", O::unmet},
      {"probe:", O::unmet},
      {"probe:notutf8", O::unmet},
  };
  auto ctx = host.context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(check_requirements(c.entry, ctx), c.want);
  }
}

TEST(CheckRequirements, WithoutProbesNoEntryRunsAProgramItChose) {
  FakeHost host;
  // Each tool records that it ran: a refused entry must run nothing.
  fs::path log = host.dir.path() / "ran.log";
  // The scripts print 9.9, enough for the minimums below: had one run, its entry would come out
  // met instead of refused.
  for (const char* tool : {"fakever", "pg_isready", "cargo"}) {
    write_script(host.bin / tool, "echo " + std::string(tool) + " >> " + log.string() + "\necho 9.9\n");
  }
  auto ctx = host.context(false);
  // A minimum means running the named tool, and a cargo entry runs the named subcommand, so both
  // are refused. A presence test only looks the name up, and node is a program fixed by the kind,
  // not by the entry.
  const std::pair<std::string, O> cases[] = {
      {"probe: pg_isready -q", O::probe_refused},
      {"probe:/usr/bin/true", O::probe_refused},
      {"bin:fakever>=1", O::probe_refused},
      {"check:fakever>=1", O::probe_refused},
      {"py:fakever>=1", O::probe_refused},
      {"cargo:nextest", O::probe_refused},
      {"cargo:nextest>=0.1", O::probe_refused},
      // Presence tests and fixed tools still run.
      {"bin:fakever", O::met},
      {"node:18", O::met},
      {"node:18>=1", O::unmet},
      {"bin:fakever>=", O::met},
  };
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(check_requirements(entry, ctx), want);
  }
  // This covers the met entries too: bin:fakever is found without being started.
  EXPECT_FALSE(fs::exists(log)) << slurp(log);
}

TEST(CheckRequirements, HangingToolsCountAsUnmetAtTheirLimit) {
  FakeHost host;
  auto ctx = host.context();
  // Far below the sleeps of 3 and 6 seconds, so a tool that hangs cannot finish within the limit.
  ctx.shell_timeout = 200ms;
  ctx.probe_timeout = 200ms;
  EXPECT_EQ(check_requirements("probe:hang", ctx), O::unmet);
  // The shell's own child (the hung subcommand) is killed with it, not left running.
  fs::path pidfile = host.dir.path() / "hang.pid";
  // exec keeps the process id, so the number written first is that of the sleep itself.
  write_script(host.bin / "cargo", "echo $$ > " + pidfile.string() + "\nexec sleep 6\n");
  EXPECT_EQ(check_requirements("cargo:hang", ctx), O::unmet);
  std::string pid = slurp(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Dead (gone, or a zombie left for its new parent) well before its sleep would end.
  auto dead = [&] {
    std::string stat = slurp("/proc/" + pid + "/stat");
    // The state letter stands two characters after the parenthesis that closes the program's name:
    // in "123 (sleep) S" that is index 10, and S is at 12. The search runs from the end because
    // the name may hold parentheses itself. An empty read counts as dead.
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
  };
  // Waits about two seconds at most, well under the six of the sleep, so a process that ended by
  // itself cannot pass for a killed one.
  for (int i = 0; i < 200 && !dead(); ++i) ::usleep(10'000);
  EXPECT_TRUE(dead()) << slurp("/proc/" + pid + "/stat");
  // Hangs only when asked for its version, so the presence test passes and the limit is hit while
  // checking the minimum.
  write_script(host.bin / "slowver", "[ \"$1\" = --version ] && exec sleep 3\nexit 0\n");
  EXPECT_EQ(check_requirements("bin:slowver>=1", ctx), O::unmet);
}

TEST(CheckRequirements, WithoutAPathTestsRunInTheLoginShell) {
  FakeHost host;
  fs::path log = host.dir.path() / "shell.log";
  fs::path shell = host.dir.path() / "login-shell";
  // Logs the options it was given, then sets the fake PATH as a login profile would and runs the
  // command, which is the fourth argument after -l -i -c.
  write_script(shell, "echo \"$1 $2 $3\" >> " + log.string() + "\nPATH=" + host.path +
                        "\nexport PATH\nexec /bin/sh -c \"$4\"\n");
  const char* old = std::getenv("SHELL");
  std::string saved = old ? old : "";
  ::setenv("SHELL", shell.c_str(), 1);
  auto ctx = host.context();
  ctx.path = std::nullopt;
  EXPECT_EQ(check_requirements("bin:fakever>=3", ctx), O::met);
  EXPECT_EQ(check_requirements("node:20", ctx), O::unmet);
  if (old) ::setenv("SHELL", saved.c_str(), 1); else ::unsetenv("SHELL");
  // Three shells for two entries: fakever needs one for presence and one for its version, node
  // only one.
  EXPECT_EQ(slurp(log), "-l -i -c\n-l -i -c\n-l -i -c\n");
}

TEST(ProbeRunner, FirstLineAndOutput) {
  FakeHost host;
  auto p = std::optional<std::string>(host.path);
  auto wd = host.home.string();
  EXPECT_EQ(probe_first_line(wd, {"oneline"}, p, 2s), "v1.2.3");
  EXPECT_EQ(probe_first_line(wd, {"blank"}, p, 2s), std::nullopt);
  EXPECT_EQ(probe_first_line(wd, {"silent"}, p, 2s), std::nullopt);
  EXPECT_EQ(probe_first_line(wd, {"failing"}, p, 2s), std::nullopt);
  // A program that ran and failed still yields a result, with success false. Output that is not
  // UTF-8, a timeout or a refused argv yields none.
  auto run = run_probe_argv(wd, {"failing"}, p, 2s);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success);
  EXPECT_FALSE(run_probe_argv(wd, {"notutf8"}, p, 2s));
  EXPECT_FALSE(run_probe_argv(wd, {"hang"}, p, 100ms));
  EXPECT_FALSE(run_probe_argv(wd, {"/bin/true"}, p, 2s));
  EXPECT_TRUE(probe_succeeds(wd, {"pg_isready", "-q"}, p, 2s));
}

TEST(RequirementNote, StopsAtTheFirstEntryNotMetWithItsText) {
  FakeHost host;
  EXPECT_EQ(requirement_note({"cmake", "node:18"}, host.context()), std::nullopt);
  // Probes are off here, yet the note is about ninja: the check stops there and does not reach
  // probe:x.
  EXPECT_EQ(requirement_note({"cmake", "bin:ninja", "probe:x"}, host.context(false)),
            "requires 'bin:ninja' is not met on this worker - declared by [classes] requires; "
            "provision it (merovane provision -m <worker>) or pin the command to a box that has it");
  // With the order turned round, the refused probe comes first and decides the text.
  EXPECT_EQ(requirement_note({"probe: pg_isready -q", "bin:ninja"}, host.context(false)),
            "requires 'probe: pg_isready -q' asks this worker to run a probe, and its config says "
            "no ([contract] allow_probes = false in its config.toml) - pin the command to a box "
            "that allows probes, or ask its owner");
  EXPECT_EQ(requirement_refusal_text("x", O::met), std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::jobs
