/*
 * Checks how the daemon's and coordinator's folders are worked out from three environment
 * variables, which file each accessor points to, and two small environment checks. A table of
 * environments drives the main test: each row is written into the process environment, both
 * resolvers run, and a shared helper compares the result or the error. The remaining tests mostly
 * pass values straight to the `_from` variants, which take them as arguments. The environment is
 * shared by the whole process and is not restored afterwards, so a test that depends on a variable
 * must set it first.
 */
#include "core/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace merovane::core::paths {
namespace {

// nullopt: unset; otherwise the raw bytes (which may be empty or not UTF-8).
using Env = std::optional<std::string>;

// Keeps unset and empty apart: nullopt removes the variable, while an empty string leaves it
// present with no content. The value goes through c_str(), so it would be cut at an embedded NUL.
void set_env(const char* name, const Env& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// One row: three inputs, then two groups of four expected paths. The d_ group also serves as the
// expectation for the coordinator under Layout::xdg; the c_ group applies to Layout::mac.
struct EnvCase {
  const char* label;
  Env merovane_home, home, xdg;
  // Expected daemon layout (empty home: PathsError).
  const char* d_home;
  const char* d_state;
  const char* d_logs;
  const char* d_run;
  // Expected coordinator layout on the Mac (on Linux the coordinator's is the daemon's).
  const char* c_home;
  const char* c_state;
  const char* c_logs;
  const char* c_run;
};

// The bytes 0xff and 0xfe never occur in UTF-8. The leading slash makes the value absolute, so a
// row using it as XDG_STATE_HOME tests the encoding and not the relative-path rule. It must stay
// above the table, which copies it during initialization in declaration order.
const std::string kBad = "/srv/\xff\xfe";

// A usable MEROVANE_HOME decides all four folders and may be relative; empty or non-UTF-8 falls
// back to HOME. XDG_STATE_HOME then moves state and logs in the xdg layout if it is absolute: with
// HOME=/home/u and XDG_STATE_HOME=/var/st, state is /var/st/merovane and logs
// /var/st/merovane/log, but run stays /home/u/.merovane/run. XDG_STATE_HOME alone is not enough,
// as the "both unset" row shows.
const EnvCase kEnvCases[] = {
    {"merovane_home set", "/srv/m", "/home/u", "/var/st",  //
     "/srv/m", "/srv/m/state", "/srv/m/logs", "/srv/m/run",  //
     "/srv/m", "/srv/m/state", "/srv/m/logs", "/srv/m/run"},
    {"merovane_home set, home unset", "/srv/m", std::nullopt, std::nullopt,  //
     "/srv/m", "/srv/m/state", "/srv/m/logs", "/srv/m/run",  //
     "/srv/m", "/srv/m/state", "/srv/m/logs", "/srv/m/run"},
    {"relative merovane_home", "rel/dir", "/home/u", std::nullopt,  //
     "rel/dir", "rel/dir/state", "rel/dir/logs", "rel/dir/run",  //
     "rel/dir", "rel/dir/state", "rel/dir/logs", "rel/dir/run"},
    {"home only", std::nullopt, "/home/u", std::nullopt,  //
     "/home/u/.merovane", "/home/u/.local/state/merovane", "/home/u/.local/state/merovane/log",
     "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"home with trailing slash", std::nullopt, "/Users/a/", std::nullopt,  //
     "/Users/a/.merovane", "/Users/a/.local/state/merovane", "/Users/a/.local/state/merovane/log",
     "/Users/a/.merovane/run",  //
     "/Users/a/.merovane", "/Users/a/Library/Application Support/Merovane",
     "/Users/a/Library/Logs/Merovane", "/Users/a/.merovane/run"},
    {"xdg state home", std::nullopt, "/home/u", "/var/st",  //
     "/home/u/.merovane", "/var/st/merovane", "/var/st/merovane/log", "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"relative xdg ignored", std::nullopt, "/home/u", "var/st",  //
     "/home/u/.merovane", "/home/u/.local/state/merovane", "/home/u/.local/state/merovane/log",
     "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"empty xdg ignored", std::nullopt, "/home/u", "",  //
     "/home/u/.merovane", "/home/u/.local/state/merovane", "/home/u/.local/state/merovane/log",
     "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"non-utf8 xdg ignored", std::nullopt, "/home/u", kBad,  //
     "/home/u/.merovane", "/home/u/.local/state/merovane", "/home/u/.local/state/merovane/log",
     "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"empty merovane_home", "", "/home/u", std::nullopt,  //
     "/home/u/.merovane", "/home/u/.local/state/merovane", "/home/u/.local/state/merovane/log",
     "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"non-utf8 merovane_home", kBad, "/home/u", std::nullopt,  //
     "/home/u/.merovane", "/home/u/.local/state/merovane", "/home/u/.local/state/merovane/log",
     "/home/u/.merovane/run",  //
     "/home/u/.merovane", "/home/u/Library/Application Support/Merovane",
     "/home/u/Library/Logs/Merovane", "/home/u/.merovane/run"},
    {"both unset", std::nullopt, std::nullopt, "/var/st",  //
     "", "", "", "", "", "", "", ""},
    {"home empty", std::nullopt, "", std::nullopt,  //
     "", "", "", "", "", "", "", ""},
    {"home not utf8", std::nullopt, kBad, std::nullopt,  //
     "", "", "", "", "", "", "", ""},
    {"empty merovane_home, home unset", "", std::nullopt, std::nullopt,  //
     "", "", "", "", "", "", "", ""},
};

// An empty expected home means the resolver must fail, and the other three strings are then not
// looked at. A failed ASSERT returns from this helper alone, so the caller carries on with its
// next check.
void expect_layout(const char* label, const tl::expected<Paths, PathsError>& got,
                   const char* home, const char* state, const char* logs, const char* run) {
  // Adds the row's label to any failure below, since the line numbers are the same for every row.
  SCOPED_TRACE(label);
  if (std::string(home).empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "neither MEROVANE_HOME nor HOME is set in the environment");
    return;
  }
  ASSERT_TRUE(got.has_value());
  // Compares the spelled-out text, so a doubled slash from a HOME such as /Users/a/ would fail
  // here.
  EXPECT_EQ(got->home.string(), home);
  EXPECT_EQ(got->state.string(), state);
  EXPECT_EQ(got->logs.string(), logs);
  EXPECT_EQ(got->run.string(), run);
}

TEST(PathsTest, BothLayoutsResolveFromTheEnvironment) {
  for (const auto& c : kEnvCases) {
    // All three variables are written for every row, including the unset ones, so nothing leaks
    // from the previous row.
    set_env("MEROVANE_HOME", c.merovane_home);
    set_env("HOME", c.home);
    set_env("XDG_STATE_HOME", c.xdg);
    expect_layout(c.label, Paths::resolve_daemon(), c.d_home, c.d_state, c.d_logs, c.d_run);
    // Naming the layout lets both be tested on whichever platform runs the test.
    expect_layout(c.label, Paths::resolve_coordinator(Layout::mac), c.c_home, c.c_state,
                  c.c_logs, c.c_run);
    expect_layout(c.label, Paths::resolve_coordinator(Layout::xdg), c.d_home, c.d_state,
                  c.d_logs, c.d_run);
    // The coordinator built for this platform keeps its folders where the platform's users look.
    if constexpr (kHostLayout == Layout::xdg) {
      // Without an argument the layout follows the host, so a given build checks just one of these
      // branches.
      expect_layout(c.label, Paths::resolve_coordinator(), c.d_home, c.d_state, c.d_logs,
                    c.d_run);
    } else {
      expect_layout(c.label, Paths::resolve_coordinator(), c.c_home, c.c_state, c.c_logs,
                    c.c_run);
    }
  }
}

// An empty string passed directly counts as a given home, unlike an empty MEROVANE_HOME in the
// environment. HOME and the XDG value are supplied to show they are not used instead: run becomes
// the relative path "run", not /Users/a/.merovane/run.
TEST(PathsTest, CoordinatorResolveFromUsesAnEmptyHomeGivenDirectly) {
  for (Layout layout : {Layout::xdg, Layout::mac}) {
    auto p = Paths::resolve_coordinator_from(std::string(), std::string("/Users/a"),
                                             std::string("/var/st"), layout);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->home.string(), "");
    EXPECT_EQ(p->run.string(), "run");
  }
}

TEST(PathsTest, Accessors) {
  auto d = Paths::resolve_daemon_from(std::nullopt, std::string("/home/u"), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config_toml().string(), "/home/u/.merovane/config.toml");
  EXPECT_EQ(d->worker_runtime_json().string(), "/home/u/.merovane/worker_runtime.json");
  EXPECT_EQ(d->env_dir().string(), "/home/u/.merovane/env");
  // Jobs, work and fabric.json follow the state folder, while the configuration files above follow
  // home.
  EXPECT_EQ(d->jobs_dir().string(), "/home/u/.local/state/merovane/jobs");
  EXPECT_EQ(d->work_dir().string(), "/home/u/.local/state/merovane/work");
  EXPECT_EQ(d->fabric_json().string(), "/home/u/.local/state/merovane/fabric.json");
  EXPECT_EQ(d->daemon_socket().string(), "/home/u/.merovane/run/merovaned.sock");

  // The layout can be left out because a given home yields the same folders in both layouts.
  auto m = Paths::resolve_coordinator_from(std::string("/srv/m"), std::nullopt);
  ASSERT_TRUE(m);
  // The coordinator's .jsonl files sit directly in home, not in state where fabric.json is.
  EXPECT_EQ(m->jobs_jsonl().string(), "/srv/m/jobs.jsonl");
  EXPECT_EQ(m->incidents_jsonl().string(), "/srv/m/incidents.jsonl");
  EXPECT_EQ(m->coordinator_socket().string(), "/srv/m/run/coord.sock");
  EXPECT_EQ(m->fabric_json().string(), "/srv/m/state/fabric.json");
  EXPECT_EQ(m->daemon_socket().string(), "/srv/m/run/merovaned.sock");

  auto a = Paths::resolve_coordinator_from(std::nullopt, std::string("/Users/a"), std::nullopt,
                                           Layout::mac);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->shims_dir().string(), "/Users/a/.merovane/shims");
  auto x = Paths::resolve_coordinator_from(std::nullopt, std::string("/home/u"),
                                           std::string("/var/st"), Layout::xdg);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->shims_dir().string(), "/home/u/.merovane/shims");
  EXPECT_EQ(x->coordinator_socket().string(), "/home/u/.merovane/run/coord.sock");
  // The XDG value moves state, yet the shims and socket above remain under HOME.
  EXPECT_EQ(x->state.string(), "/var/st/merovane");
}

TEST(PathsTest, IsRealHome) {
  const std::optional<std::string> home = "/home/u";
  // The doubled and trailing slashes must not prevent a match with /home/u/.merovane. The other
  // three values match no real folder, showing that home alone decides.
  Paths odd{"/home/u//.merovane/", "s", "l", "r"};
  EXPECT_TRUE(is_real_home_from(odd, home));
  auto own = Paths::resolve_daemon_from(std::string("/srv/m"), home, std::nullopt);
  EXPECT_FALSE(is_real_home_from(*own, home));
  // With HOME unset or empty there is nothing to match, so the answer is false.
  EXPECT_FALSE(is_real_home_from(odd, std::nullopt));
  EXPECT_FALSE(is_real_home_from(odd, std::string()));

  ::setenv("HOME", "/home/u", 1);
  // From here the same check reads HOME from the process environment, so each call needs its own
  // setup just before it.
  EXPECT_TRUE(is_real_home(odd));
  ::setenv("HOME", kBad.c_str(), 1);
  EXPECT_FALSE(is_real_home(odd));
  ::unsetenv("HOME");
  EXPECT_FALSE(is_real_home(odd));
}

// Presence alone counts: an empty value and "0" both read as set, so the variable has to be
// removed to turn the safeguard off.
TEST(PathsTest, SafeguardSet) {
  ::unsetenv("_MEROVANE_SAFEGUARD");
  EXPECT_FALSE(safeguard_set());
  ::setenv("_MEROVANE_SAFEGUARD", "", 1);
  EXPECT_TRUE(safeguard_set());
  ::setenv("_MEROVANE_SAFEGUARD", "0", 1);
  EXPECT_TRUE(safeguard_set());
  ::unsetenv("_MEROVANE_SAFEGUARD");
}

}  // namespace
}  // namespace merovane::core::paths
