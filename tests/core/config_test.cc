/*
 * Checks how a home's config file becomes a ConfigFile: the defaults, the file errors, the exact
 * parse messages and the rules later applied to the loaded values. Tests that need a real file
 * write it into a ConfigHome and call load, while the big table hands text straight to
 * parse_config with a made-up path. A table row either inspects the loaded value or names the
 * expected error. The last tests call the presence windows, clock texts, slot counts and message
 * helpers directly, with no document involved.
 */
#include "core/config/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/config/read_helpers.h"
#include "tests/support/child_body.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::config {
namespace {

namespace fs = std::filesystem;

// A throw-away home directory with its layout.
struct ConfigHome {
  // Opening the stream truncates the file, so a second write replaces the whole document. Binary
  // mode keeps every byte as given.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  merovane::testing::TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to stay above dir, and dir
  // above paths.
  fs::path dir = tmp.path();
  paths::Paths paths{dir, dir / "state", dir / "logs", dir / "run"};
};

// Rows such as "only schema" compare with a ConfigFile{} of their own, so a changed default would
// still pass there; the values themselves are pinned here.
TEST(ConfigTest, DefaultsOfEveryKey) {
  ConfigFile d;
  EXPECT_EQ(d.schema, 1u);
  EXPECT_EQ(d.client.mode, "auto");
  EXPECT_TRUE(d.client.shell_shim);
  EXPECT_FALSE(d.client.json_output);
  EXPECT_EQ(d.run.default_timeout, "45m");
  EXPECT_EQ(d.run.env_allowlist,
            (std::vector<std::string>{"RUST*", "CC", "CXX", "LANG", "LC_*", "TERM", "ZH_STRICT"}));
  EXPECT_FALSE(d.run.detach_on_death);
  EXPECT_TRUE(d.provision.auto_);
  EXPECT_TRUE(d.sync.extra_excludes.empty());
  EXPECT_EQ(d.shim.agent_markers, (std::vector<std::string>{"CLAUDECODE", "CODEX_"}));
  EXPECT_EQ(d.shim.tools, (std::vector<std::string>{"cargo", "make", "rustup"}));
  EXPECT_TRUE(d.contract.allow_probes);
  EXPECT_TRUE(d.updates.fleet_follows_app);
  EXPECT_EQ(d.presence.policy, PresencePolicy::Auto);
  EXPECT_FALSE(d.presence.reserved);
  EXPECT_FALSE(d.presence.claim_after_secs);
  // Absent slots are a state of their own: the count is then derived from the CPUs, while a
  // written 0 means one slot (see EffectiveSlots).
  EXPECT_FALSE(d.capacity.slots);
  EXPECT_TRUE(d.gc.enabled);
  EXPECT_EQ(d.gc.disk_floor_gb, 40u);
  EXPECT_EQ(d.gc.disk_target_gb, 50u);
  EXPECT_FALSE(d.gc.incremental);
  EXPECT_EQ(d.gc.orphan_after_hours, 24u);
  EXPECT_EQ(d.gc.self_cap_gb, 60u);
  EXPECT_TRUE(d.fabric.enabled);
  EXPECT_EQ(d.fabric.band, (std::pair<std::uint16_t, std::uint16_t>{47100, 47131}));
  EXPECT_EQ(d.fabric.probe_timeout_ms, 2000u);
  EXPECT_EQ(d.fabric.idle_probe_secs, 60u);
  EXPECT_TRUE(d.fabric.allow_air_hosts.empty());
}

// One home goes through several states in turn, so the order of the steps matters. A missing file
// is no error and gives the defaults.
TEST(ConfigTest, LoadFromHome) {
  ConfigHome h;
  auto missing = load(h.paths);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ConfigFile{});

  h.write("config.toml", "schema = 1\n[contract]\nallow_probes = false\n");
  auto loaded = load(h.paths);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->contract.allow_probes);

  // The table checks only the kind and path of a Schema error, so its wording is pinned here.
  h.write("config.toml", "schema = 2\n");
  auto schema = load(h.paths);
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().kind, ConfigError::Kind::Schema);
  EXPECT_EQ(schema.error().text(),
            (h.dir / "config.toml").string() + ": schema 2 is not supported (this build speaks 1)");

  // The byte 0xff can never occur in UTF-8. The document is not valid TOML either, yet the error
  // is Io and not Parse, so the encoding has to be checked before the text is parsed.
  h.write("config.toml", "schema = 1\nmode = \xff\n");
  auto bad_utf8 = load(h.paths);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(bad_utf8.error().text(), "cannot read " + (h.dir / "config.toml").string() +
                                         ": stream did not contain valid UTF-8");

  fs::remove(h.dir / "config.toml");
  // A directory under the file's name makes the read fail with EISDIR, which is 21 on Linux. The
  // regular file has to be removed first, or it would be in the way.
  fs::create_directory(h.dir / "config.toml");
  auto dir = load(h.paths);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(dir.error().text(), "cannot read " + (h.dir / "config.toml").string() +
                                    ": Is a directory (os error 21)");
}

// Loads the config of the home at args[0] as another uid: 0 when that is an EACCES Io error.
MEROVANE_CHILD_BODY(config_load_as_nobody) {
  const fs::path dir = args.at(0);
  paths::Paths home{dir, dir / "state", dir / "logs", dir / "run"};
  // The group has to change first: once the uid is no longer root's, the process may not change
  // its gid. A return of 3 tells a failed switch apart from a wrong result of load, which gives 1.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  auto r = load(home);
  return !r && r.error().kind == ConfigError::Kind::Io && r.error().os_error == EACCES ? 0 : 1;
}

// Root reads files whatever their mode, so the load has to run under another uid. It does so in a
// child, because a process that gave up root could not take it back for the tests that follow. The
// directory is opened to everyone and the file to its owner only, so that the refusal comes from
// the file.
TEST(ConfigTest, UnreadableByTheUserIsIo) {
  ConfigHome h;
  h.write("config.toml", "schema = 1\n");
  ::chmod(h.dir.c_str(), 0755);
  ::chmod((h.dir / "config.toml").c_str(), 0600);
  EXPECT_EQ(merovane::testing::run_child_body("config_load_as_nobody", {h.dir.string()}), 0);
}

// A set check makes the row a success case, and the error fields are then ignored. With an empty
// check the document must fail.
struct Case {
  const char* label;
  std::string text;
  // Either a check of the loaded value...
  std::function<void(const ConfigFile&)> check;
  // ...or the error: its kind and a text its message must end with.
  ConfigError::Kind kind = ConfigError::Kind::Parse;
  // Compared only for Parse errors. Left empty it matches any message, which suits syntax errors
  // whose wording the row does not pin.
  std::string message_ends = {};
};

// The order of the keys is part of the message. A new root section has to be added here at the
// place where the parser lists it.
const std::string kRootKeys =
    "one of `schema`, `client`, `run`, `provision`, `sync`, `shim`, `presence`, `fabric`, "
    "`capacity`, `gc`, `contract`, `updates`";

std::vector<Case> cases() {
  // The nullptr becomes an empty std::function, which is what tells TableOfDocuments to expect a
  // failure.
  auto err = [](const char* label, std::string text, std::string ends,
                ConfigError::Kind kind = ConfigError::Kind::Parse) {
    return Case{label, std::move(text), nullptr, kind, std::move(ends)};
  };
  auto ok = [](const char* label, std::string text, std::function<void(const ConfigFile&)> check) {
    return Case{label, std::move(text), std::move(check)};
  };
  // The schema rows also fix the order of the checks. A lone "schema = 2" is a Schema error, but
  // with an unknown key beside it the answer is a Parse error, so the number is judged only after
  // the whole document has been read. Likewise a wrong type in [client] is reported ahead of the
  // missing schema. Of two unknown keys the first in byte order is named: `aaa`, although `zzz` is
  // written above it.
  return {
      // --- root and schema ---
      err("empty file", "", "missing field `schema`"),
      ok("only schema", "schema = 1\n", [](const ConfigFile& c) { EXPECT_EQ(c, ConfigFile{}); }),
      err("schema 2", "schema = 2\n", "", ConfigError::Kind::Schema),
      err("schema 0", "schema = 0\n", "", ConfigError::Kind::Schema),
      err("schema 2 with unknown key", "schema = 2\nbogus = 1\n",
          "unknown field `bogus`, expected " + kRootKeys),
      err("schema -1", "schema = -1\n", "invalid value: integer `-1`, expected u32"),
      err("schema too big", "schema = 4294967296\n",
          "invalid value: integer `4294967296`, expected u32"),
      err("schema string", "schema = \"1\"\n", "invalid type: string \"1\", expected u32"),
      err("schema float", "schema = 1.0\n", "invalid type: floating point `1.0`, expected u32"),
      err("integer overflow", "schema = 99999999999999999999\n", "integer number overflowed"),
      err("misspelt section", "schema = 1\n[updatess]\n",
          "unknown field `updatess`, expected " + kRootKeys),
      err("syntax error before schema", "schema = 2\nx = \n", ""),
      err("duplicate key", "schema = 1\nschema = 1\n", ""),
      err("missing schema noticed last", "[client]\nmode = 1\n",
          "invalid type: integer `1`, expected a string"),
      err("keys in byte order", "zzz = 1\naaa = 2\nschema = 1\n",
          "unknown field `aaa`, expected " + kRootKeys),
      // --- general sections ---
      err("client key misspelt", "schema = 1\n[client]\nmodes = \"x\"\n",
          "unknown field `modes`, expected one of `mode`, `shell_shim`, `json_output`"),
      ok("shim markers only", "schema = 1\n[shim]\nagent_markers = []\n",
         [](const ConfigFile& c) {
           // Defaults are filled in per key, not per section: an empty list that was written stays
           // empty, while the key left out beside it keeps its default.
           EXPECT_TRUE(c.shim.agent_markers.empty());
           EXPECT_EQ(c.shim.tools, (std::vector<std::string>{"cargo", "make", "rustup"}));
         }),
      ok("empty tools stay empty", "schema = 1\nshim.tools = []\n",
         [](const ConfigFile& c) { EXPECT_TRUE(c.shim.tools.empty()); }),
      ok("empty updates header", "schema = 1\n[updates]\n",
         [](const ConfigFile& c) { EXPECT_TRUE(c.updates.fleet_follows_app); }),
      ok("any mode text", "schema = 1\nclient = { mode = \" Weird \" }\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.client.mode, " Weird "); }),
      err("shell_shim as string", "schema = 1\n[client]\nshell_shim = \"true\"\n",
          "invalid type: string \"true\", expected a boolean"),
      err("client as string", "schema = 1\nclient = \"x\"\n",
          "invalid type: string \"x\", expected struct ClientSection"),
      err("client as date", "schema = 1\nclient = 1979-05-27\n",
          "unknown field `$__toml_private_datetime`, expected one of `mode`, `shell_shim`, "
          "`json_output`"),
      ok("client positional", "schema = 1\nclient = [\"x\", false]\n",
         [](const ConfigFile& c) {
           // An array in place of a table fills the fields in order: mode, then shell_shim. The
           // third is not given, so json_output keeps its default.
           EXPECT_EQ(c.client.mode, "x");
           EXPECT_FALSE(c.client.shell_shim);
           EXPECT_FALSE(c.client.json_output);
         }),
      err("list of non-strings", "schema = 1\n[sync]\nextra_excludes = [\"a\", 1]\n",
          "invalid type: integer `1`, expected a string"),
      err("list as string", "schema = 1\n[run]\nenv_allowlist = \"A\"\n",
          "invalid type: string \"A\", expected a sequence"),
      err("provision one key", "schema = 1\n[provision]\nautos = true\n",
          "unknown field `autos`, expected `auto`"),
      err("updates table for bool", "schema = 1\n[updates]\nfleet_follows_app = {}\n",
          "invalid type: map, expected a boolean"),
      ok("every general key", R"(schema = 1
[client]
mode = "ssh"
shell_shim = false
json_output = true
[run]
default_timeout = "2h"
env_allowlist = ["A"]
detach_on_death = true
[provision]
auto = false
[sync]
extra_excludes = ["target/"]
[shim]
agent_markers = ["X"]
tools = ["ninja"]
[contract]
allow_probes = false
[updates]
fleet_follows_app = false
)",
         [](const ConfigFile& c) {
           // Each value in this document differs from its default, so a key that was read but not
           // stored would show up here.
           EXPECT_EQ(c.client, (ClientSection{"ssh", false, true}));
           EXPECT_EQ(c.run, (RunSection{"2h", {"A"}, true}));
           EXPECT_FALSE(c.provision.auto_);
           EXPECT_EQ(c.sync.extra_excludes, std::vector<std::string>{"target/"});
           EXPECT_EQ(c.shim, (ShimSection{{"X"}, {"ninja"}}));
           EXPECT_FALSE(c.contract.allow_probes);
           EXPECT_FALSE(c.updates.fleet_follows_app);
         }),
      // --- machine sections ---
      ok("gc floor above target", "schema = 1\n[gc]\ndisk_floor_gb = 100\ndisk_target_gb = 10\n",
         [](const ConfigFile& c) {
           // The two limits are not compared with each other on load, so code that uses them
           // cannot rely on the floor being below the target.
           EXPECT_EQ(c.gc.disk_floor_gb, 100u);
           EXPECT_EQ(c.gc.disk_target_gb, 10u);
         }),
      ok("empty gc table", "schema = 1\n[gc]\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.gc, GcSection{}); }),
      ok("gc positional false", "schema = 1\ngc = [false]\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.gc, (GcSection{false, 40, 50, false, 24, 60})); }),
      ok("gc positional extra ignored", "schema = 1\ngc = [true, 41, 51, true, 25, 61, 7]\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.gc, (GcSection{true, 41, 51, true, 25, 61})); }),
      err("gc negative", "schema = 1\n[gc]\nself_cap_gb = -5\n",
          "invalid value: integer `-5`, expected u64"),
      err("fabric timeout key", "schema = 1\n[fabric]\ntimeout = 5\n",
          "unknown field `timeout`, expected one of `enabled`, `band`, `probe_timeout_ms`, "
          "`idle_probe_secs`, `allow_air_hosts`"),
      err("band of one", "schema = 1\n[fabric]\nband = [800]\n",
          "invalid length 1, expected a tuple of size 2"),
      err("band not array", "schema = 1\n[fabric]\nband = 800\n",
          "invalid type: integer `800`, expected a tuple of size 2"),
      err("band port too big", "schema = 1\n[fabric]\nband = [70000, 70010]\n",
          "invalid value: integer `70000`, expected u16"),
      ok("band extra ignored", "schema = 1\n[fabric]\nband = [800, 810, 9]\n",
         [](const ConfigFile& c) {
           // A third element is dropped without an error, whereas a band of one element is
           // refused.
           EXPECT_EQ(c.fabric.band, (std::pair<std::uint16_t, std::uint16_t>{800, 810}));
         }),
      ok("band reversed kept", "schema = 1\n[fabric]\nband = [47131, 47100]\nallow_air_hosts = [\"mac.lan\"]\n",
         [](const ConfigFile& c) {
           // The pair is kept as written, neither sorted nor refused, so first may be greater than
           // second.
           EXPECT_EQ(c.fabric.band, (std::pair<std::uint16_t, std::uint16_t>{47131, 47100}));
           EXPECT_EQ(c.fabric.allow_air_hosts, std::vector<std::string>{"mac.lan"});
         }),
      err("capacity as date", "schema = 1\ncapacity = 07:32:00\n",
          "unknown field `$__toml_private_datetime`, expected `slots`"),
      ok("capacity slots", "schema = 1\n[capacity]\nslots = 3\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.capacity.slots, 3u); }),
      err("slots negative", "schema = 1\n[capacity]\nslots = -1\n",
          "invalid value: integer `-1`, expected u64"),
      ok("policy share", "schema = 1\n[presence]\npolicy = \"share\"\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.presence.policy, PresencePolicy::Share); }),
      err("policy Share", "schema = 1\n[presence]\npolicy = \"Share\"\n",
          "unknown variant `Share`, expected one of `auto`, `share`, `strict`, `ignore`"),
      ok("policy table of empty table", "schema = 1\npresence.policy = { strict = {} }\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.presence.policy, PresencePolicy::Strict); }),
      ok("policy table of empty array", "schema = 1\npresence.policy = { ignore = [] }\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.presence.policy, PresencePolicy::Ignore); }),
      err("policy table of 1", "schema = 1\npresence.policy = { strict = 1 }\n",
          "expected table, found integer"),
      err("policy table not empty", "schema = 1\npresence.policy = { strict = { a = 1 } }\n",
          "expected empty table"),
      err("policy array not empty", "schema = 1\npresence.policy = { strict = [1] }\n",
          "expected empty array"),
      err("policy empty table", "schema = 1\npresence.policy = {}\n",
          "wanted exactly 1 element, found 0 elements"),
      err("policy two keys", "schema = 1\npresence.policy = { auto = {}, share = {} }\n",
          "wanted exactly 1 element, more than 1 element"),
      err("policy number", "schema = 1\npresence.policy = 1\n", "wanted string or table"),
      err("policy unknown in table", "schema = 1\npresence.policy = { often = {} }\n",
          "unknown variant `often`, expected one of `auto`, `share`, `strict`, `ignore`"),
      ok("claim 60 kept", "schema = 1\n[presence]\nclaim_after_secs = 60\n",
         [](const ConfigFile& c) { EXPECT_EQ(c.presence.claim_after_secs, 60u); }),
      err("claim too big", "schema = 1\n[presence]\nclaim_after_secs = 4294967296\n",
          "invalid value: integer `4294967296`, expected u32"),
      ok("empty reserved", "schema = 1\n[presence]\nreserved = []\n",
         [](const ConfigFile& c) {
           // A written empty list is present but holds nothing, unlike a key left out, where the
           // optional itself is empty. Both give no current window.
           ASSERT_TRUE(c.presence.reserved);
           EXPECT_TRUE(c.presence.reserved->empty());
           EXPECT_EQ(c.presence.current_window(1, 600), nullptr);
         }),
      err("reserved as single table", "schema = 1\n[presence.reserved]\ndays = \"daily\"\nhours = \"1:00-2:00\"\n",
          "invalid type: map, expected a sequence"),
      ok("reserved windows", R"(schema = 1
[[presence.reserved]]
days = "weekdays"
hours = "9:00-17:00"
reason = "work"
[[presence.reserved]]
days = "daily"
hours = "22:00 - 6:00"
)",
         [](const ConfigFile& c) {
           // The optional has to be known to hold a value before the lines below dereference it,
           // so this is an ASSERT and not an EXPECT.
           ASSERT_TRUE(c.presence.reserved);
           ASSERT_EQ(c.presence.reserved->size(), 2u);
           EXPECT_EQ((*c.presence.reserved)[0],
                     (ReservedWindow{"weekdays", "9:00-17:00", std::string("work")}));
           EXPECT_EQ((*c.presence.reserved)[1].reason, std::nullopt);
         }),
      ok("reserved positional", "schema = 1\npresence.reserved = [[\"mon\", \"1:00-2:00\"], [\"sun\", \"3:00-4:00\", \"r\"]]\n",
         [](const ConfigFile& c) {
           // The reason may be left off an entry in array form, so two elements are enough, but an
           // entry with only one is refused.
           ASSERT_EQ(c.presence.reserved->size(), 2u);
           EXPECT_EQ((*c.presence.reserved)[1].reason, "r");
         }),
      err("reserved positional short", "schema = 1\npresence.reserved = [[\"mon\"]]\n",
          "invalid length 1, expected struct ReservedWindow with 3 elements"),
      err("window without days", "schema = 1\npresence.reserved = [{ hours = \"1:00-2:00\" }]\n",
          "missing field `days`"),
      err("window without either", "schema = 1\npresence.reserved = [{ reason = \"x\" }]\n",
          "missing field `days`"),
      err("window without hours", "schema = 1\npresence.reserved = [{ days = \"mon\" }]\n",
          "missing field `hours`"),
      err("presence as string", "schema = 1\npresence = \"x\"\n",
          "invalid type: string \"x\", expected struct PresenceSection"),
  };
}

// An ASSERT that fails returns from the whole test, so the rows after it do not run; SCOPED_TRACE
// names the row it stopped at.
TEST(ConfigTest, TableOfDocuments) {
  const std::string path = "/h/config.toml";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    auto r = parse_config(c.text, path);
    if (c.check) {
      ASSERT_TRUE(r) << r.error().text();
      c.check(*r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().path, path);
    if (c.kind == ConfigError::Kind::Parse) {
      // The error's text() puts the path in front, while its error field holds the parser's
      // message alone, whose end the row compares.
      EXPECT_TRUE(r.error().text().starts_with("cannot parse /h/config.toml: TOML parse error at line "))
          << r.error().text();
      EXPECT_TRUE(r.error().error.ends_with(c.message_ends)) << r.error().error;
    }
  }
}

TEST(ConfigTest, ParseErrorPointsAtLineAndColumn) {
  auto r = parse_config("schema = 1\n\n[client]\nshell_shim = \"yes\"\n", "/h/config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot parse /h/config.toml: TOML parse error at line 4, column 14\n"
            "  |\n"
            "4 | shell_shim = \"yes\"\n"
            "  |              ^\n"
            "invalid type: string \"yes\", expected a boolean");
  auto unknown = parse_config("schema = 1\n[client]\n  modes = 1\n", "/h/config.toml");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().error.find("line 3, column 3"), std::string::npos)
      << unknown.error().error;
  auto missing = parse_config("", "/h/config.toml");
  EXPECT_NE(missing.error().error.find("line 1, column 1"), std::string::npos);
}

// Arguments are the day, with 1 for Monday, and the minute of that day. The start belongs to the
// window and the end does not: 9:00-17:00 covers the minutes 540 to 1019, so 539 and 1020 are
// outside.
TEST(ConfigTest, WindowTest) {
  ReservedWindow work{"weekdays", "9:00-17:00", std::nullopt};
  EXPECT_FALSE(work.matches(1, 8 * 60 + 59));
  EXPECT_TRUE(work.matches(1, 9 * 60));
  EXPECT_TRUE(work.matches(1, 16 * 60 + 59));
  EXPECT_FALSE(work.matches(1, 17 * 60));
  EXPECT_FALSE(work.matches(6, 10 * 60));

  // An end before the start wraps past midnight: the window covers minutes 1320 to 1439 and 0 to
  // 359. Blanks around the dash are accepted.
  ReservedWindow night{"daily", "22:00 - 6:00", std::nullopt};
  EXPECT_TRUE(night.matches(3, 23 * 60 + 30));
  EXPECT_TRUE(night.matches(3, 5 * 60 + 59));
  EXPECT_FALSE(night.matches(3, 6 * 60));
  EXPECT_FALSE(night.matches(3, 21 * 60 + 59));

  // The day is that of the moment asked about, not of the evening the window began. So 22:00-6:00
  // on "fri" covers 1:00 on Friday itself, and 1:00 on Saturday is outside.
  ReservedWindow fri{"fri", "22:00-6:00", std::nullopt};
  EXPECT_TRUE(fri.matches(5, 23 * 60));
  EXPECT_TRUE(fri.matches(5, 60));
  EXPECT_FALSE(fri.matches(6, 60));

  // A window that cannot be understood raises no error; it just never matches. That holds for a
  // capital letter, a day range or a leading blank in the days, for hours without minutes, and for
  // 24:00. Equal start and end make an empty window, not a whole day.
  for (auto [days, hours] : {std::pair{"Mon", "9:00-17:00"}, {"mon-fri", "9:00-17:00"},
                             {" mon", "9:00-17:00"}, {"mon", "9-17"}, {"mon", "24:00-1:00"},
                             {"mon", "9:00-9:00"}}) {
    ReservedWindow w{days, hours, std::nullopt};
    // Steps of 7 minutes sample the whole day, so a window wrongly taken as valid would be hit, as
    // each one would last at least an hour.
    for (int minute = 0; minute < 1440; minute += 7) EXPECT_FALSE(w.matches(1, minute)) << days << hours;
  }

  const std::optional<std::vector<ReservedWindow>> both = std::vector<ReservedWindow>{
      {"daily", "8:00-12:00", std::string("first")}, {"mon", "9:00-10:00", std::string("second")}};
  // Both windows cover Monday 9:30, and the earlier one in the list wins, not the narrower one.
  const ReservedWindow* hit = PresenceSection::current_window(both, 1, 9 * 60 + 30);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->reason, "first");
  EXPECT_EQ(PresenceSection::current_window(std::nullopt, 1, 600), nullptr);
  EXPECT_EQ(PresenceSection::current_window(both, 1, 13 * 60), nullptr);
}

TEST(ConfigTest, ParseClock) {
  // The result is hours * 60 + minutes, so "9:5" is 9 * 60 + 5 = 545. Whitespace around the text
  // is dropped, Unicode blanks included, but not inside it. One plus sign and leading zeros are
  // accepted for each number. An hour of 65536 would wrap to 0 in 16 bits and must be refused, not
  // read as midnight.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"9:00", 540},      {"09:00", 540},     {"9:5", 545},      {" 17:30\t", 1050},
      {"\u3000" "17:30\u00a0", 1050},          {"0:00", 0},       {"23:59", 1439},
      {"+9:+05", 545},    {"0009:00", 540},   {"24:00", std::nullopt},
      {"9", std::nullopt},                     {"9:60", std::nullopt},
      {":30", std::nullopt},                   {"9:", std::nullopt},
      {"+:30", std::nullopt},                  {"-1:00", std::nullopt},
      {"9 :00", std::nullopt},                 {"9:00:00", std::nullopt},
      {"65536:00", std::nullopt},              {"++9:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_clock(text), want) << text;
}

TEST(ConfigTest, EffectiveSlots) {
  CapacitySection absent, zero{0}, eight{8}, three{3};
  // Without a setting the count is one slot per five CPUs, rounded down and held between 1 and 6:
  // 14 / 5 gives 2, 64 / 5 gives 12 and is cut to 6, and 0 is raised to 1.
  const std::pair<std::uint64_t, std::uint64_t> derived[] = {
      {0, 1}, {4, 1}, {9, 1}, {10, 2}, {12, 2}, {14, 2}, {15, 3}, {19, 3},
      {20, 4}, {24, 4}, {25, 5}, {29, 5}, {30, 6}, {64, 6}, {1000, 6}};
  for (auto [cpus, want] : derived) {
    EXPECT_EQ(absent.effective_slots(cpus), want) << cpus;
    EXPECT_EQ(zero.effective_slots(cpus), 1u);
    // A written count is taken whatever the number of CPUs, and the limit of 6 does not apply to
    // it. Only 0 is raised, to 1.
    EXPECT_EQ(eight.effective_slots(cpus), 8u);
    EXPECT_EQ(three.effective_slots(cpus), 3u);
  }
}

// The wording depends on how many choices there are: none, one, or two joined by "or"; the longer
// "one of" lists appear in the table above.
TEST(ReadHelpersTest, Texts) {
  EXPECT_EQ(read::unknown_field("x", {"a"}), "unknown field `x`, expected `a`");
  EXPECT_EQ(read::unknown_field("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(read::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(read::unknown_variant("Linux", {"macos", "linux"}),
            "unknown variant `Linux`, expected `macos` or `linux`");
  // The offending string is quoted with its own quotes and line breaks escaped, so the message
  // stays on one line.
  EXPECT_EQ(read::invalid_type(read::unexpected_str("a\"b\n"), "u16"),
            "invalid type: string \"a\\\"b\\n\", expected u16");
  EXPECT_EQ(read::unexpected_float(1.0), "floating point `1.0`");
  EXPECT_EQ(read::unexpected_float(-2.5), "floating point `-2.5`");
  // Floats are written out in full, without an exponent, and whole numbers keep a ".0" so that
  // they cannot be taken for integers.
  EXPECT_EQ(read::float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(read::float_text(1.5e-7), "0.00000015");
  EXPECT_EQ(read::float_text(1.25e17), "125000000000000000.0");
  EXPECT_EQ(read::unexpected_bool(false), "boolean `false`");
  EXPECT_EQ(read::duplicate_field("repos"), "duplicate field `repos`");
}

}  // namespace
}  // namespace merovane::core::config
