/*
 * Checks how workers.toml becomes a list of worker entries: which defaults a row gets, which
 * values pass through untouched, and when a file is refused or merely warned about. One test reads
 * real files through load_workers in a temporary home; the other parsing tests hand text straight
 * to parse_workers. ScopedCapture collects what is logged meanwhile, so the tests can tell a
 * silent success from one with warnings. The last test covers the id derived from a host string.
 */
#include "core/config/workers.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/capture.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::config {
namespace {

namespace fs = std::filesystem;
using telemetry::ScopedCapture;

// Nothing is read from this path: parse_workers gets the text itself and uses the path in error
// texts and log fields, where the tests look for it.
const char* kPath = "/h/workers.toml";

// The row carries no schema line, so each test puts its own in front, and the "no schema" case
// uses it bare.
const char* kMinimalRow = R"(
[[worker]]
id = "box"
transport = "ssh"
)";

TEST(WorkersTest, MissingFileAndLoadFromHome) {
  merovane::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  paths::Paths p{dir, dir / "s", dir / "l", dir / "r"};
  // A missing file is a success with no workers; only a file that is there and cannot be read is
  // an error.
  auto none = load_workers(p);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::ofstream(dir / "workers.toml") << "schema = 1\n" << kMinimalRow;
  auto one = load_workers(p);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  fs::remove(dir / "workers.toml");
  // A directory in the file's place exists but cannot be read as a file, which forces the Io
  // error. Taking away read permission would not do so for a test run as root.
  fs::create_directory(dir / "workers.toml");
  auto io = load_workers(p);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, ConfigError::Kind::Io);
  EXPECT_TRUE(io.error().text().starts_with("cannot read " + (dir / "workers.toml").string() + ": "));
  fs::remove_all(dir);
}

TEST(WorkersTest, DefaultsOfARow) {
  // Capturing from trace level up means that the empty list checked below proves the parser logs
  // nothing at all for a plain file.
  ScopedCapture cap("trace");
  auto rows = parse_workers(std::string("schema = 1\n") + kMinimalRow, kPath);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  // Comparing with a fresh entry ties the parser's defaults to those of the struct. The single
  // checks after it pin the values themselves, so a default changed in the struct is noticed too.
  WorkerEntry want;
  want.id = "box";
  want.transport = "ssh";
  EXPECT_EQ((*rows)[0], want);
  EXPECT_EQ((*rows)[0].role, "worker");
  EXPECT_TRUE((*rows)[0].enabled);
  EXPECT_FALSE((*rows)[0].provisional);
  EXPECT_EQ((*rows)[0].platform, Platform::Macos);
  EXPECT_TRUE(cap.lines().empty());

  auto only_schema = parse_workers("schema = 1\n", kPath);
  ASSERT_TRUE(only_schema);
  EXPECT_TRUE(only_schema->empty());
}

TEST(WorkersTest, EveryKeyKeptRaw) {
  // Shell characters, spaces, an escaped quote and a proxy jump that looks like an option must all
  // arrive as written. Parsing neither rejects nor quotes them, so code that uses these fields
  // gets the raw text.
  auto rows = parse_workers(R"(schema = 1
[[worker]]
id = "lin"
machine_key = "mk"
lane = 3
host = "alice@build-box; rm -rf /"
transport = "exec"
enabled = false
role = "gate"
merovaned = "/opt/$(x)/merovaned"
home = "/srv/m h"
remote_merovaned = "merovaned\"q"
provisional = true
respect_eligibility = false
platform = "linux"
fabric = true
port = 2222
proxy_jump = "-oProxyCommand=x"
pool = "p"
address = ["10.0.0.5"]
key_from = ["a", "b"]
)",
                            kPath);
  ASSERT_TRUE(rows) << rows.error().text();
  const WorkerEntry& w = (*rows)[0];
  EXPECT_EQ(w.machine_key, "mk");
  EXPECT_EQ(w.lane, 3);
  EXPECT_EQ(w.host, "alice@build-box; rm -rf /");
  EXPECT_EQ(w.transport, "exec");
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.role, "gate");
  EXPECT_EQ(w.merovaned, "/opt/$(x)/merovaned");
  EXPECT_EQ(w.home, "/srv/m h");
  EXPECT_EQ(w.remote_merovaned, "merovaned\"q");
  EXPECT_TRUE(w.provisional);
  EXPECT_EQ(w.respect_eligibility, false);
  EXPECT_EQ(w.platform, Platform::Linux);
  EXPECT_EQ(w.fabric, true);
  EXPECT_EQ(w.port, 2222);
  EXPECT_EQ(w.proxy_jump, "-oProxyCommand=x");
  EXPECT_EQ(w.pool, "p");
  EXPECT_EQ(w.address, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(w.key_from, (std::vector<std::string>{"a", "b"}));
}

TEST(WorkersTest, UnknownRowKeysAndSchemaOutcomes) {
  // Unknown keys are reported row by row, sorted within a row and with repeats kept: the first row
  // writes lanes before hots, yet the message lists hots, lanes, hots.
  const std::string typo_rows = R"(
[[worker]]
id = "a"
transport = "ssh"
lanes = 1
hots = "x"
[[worker]]
id = "b"
transport = "ssh"
hots = "y"
)";
  // The schema number decides what an unknown row key means: at 0 and 1 it is a parse error, at 2
  // it is ignored with a warning. Keys are checked before the version, so a typo at schema 0 gives
  // Parse, and a file without typos is needed to reach the Schema error.
  struct Case {
    const char* label;
    std::string text;
    bool ok;
    // Looked at only when ok is false; the accepted cases carry Parse here as a filler.
    ConfigError::Kind kind;
    std::string text_is;  // the error's whole text, or the warnings' messages joined by "|"
  } cases[] = {
      {"typo at schema 1", "schema = 1\n" + typo_rows, false, ConfigError::Kind::Parse,
       "cannot parse /h/workers.toml: unknown worker key(s) [\"hots\", \"lanes\", \"hots\"] at "
       "schema 1 - fix the typo, or raise `schema` if this file was written by a newer merovane"},
      {"typo at schema 0", "schema = 0\n" + typo_rows, false, ConfigError::Kind::Parse,
       "cannot parse /h/workers.toml: unknown worker key(s) [\"hots\", \"lanes\", \"hots\"] at "
       "schema 0 - fix the typo, or raise `schema` if this file was written by a newer merovane"},
      {"schema 0", std::string("schema = 0\n") + kMinimalRow, false, ConfigError::Kind::Schema,
       "/h/workers.toml: schema 0 is not supported (this build speaks 1)"},
      {"typo at schema 2", "schema = 2\n" + typo_rows, true, ConfigError::Kind::Parse,
       "workers.toml carries keys from a newer merovane - ignored|workers.toml was written by a "
       "newer merovane - reading what this build understands"},
      {"schema 3 clean", std::string("schema = 3\n") + kMinimalRow, true, ConfigError::Kind::Parse,
       "workers.toml was written by a newer merovane - reading what this build understands"},
      {"no schema", kMinimalRow, false, ConfigError::Kind::Parse, "missing field `schema`"},
      {"extra top-level key", std::string("schema = 1\nfleet = 1\n"), false,
       ConfigError::Kind::Parse, "unknown field `fleet`, expected `schema` or `worker`"},
      {"Linux", "schema = 1\n[[worker]]\nid = \"a\"\ntransport = \"ssh\"\nplatform = \"Linux\"\n",
       false, ConfigError::Kind::Parse,
       "unknown variant `Linux`, expected `macos` or `linux`"},
      {"platform number", "schema = 1\n[[worker]]\nid = \"a\"\ntransport = \"ssh\"\nplatform = 1\n",
       false, ConfigError::Kind::Parse, "wanted string or table"},
      {"port 70000", "schema = 1\n[[worker]]\nid = \"a\"\ntransport = \"ssh\"\nport = 70000\n",
       false, ConfigError::Kind::Parse, "invalid value: integer `70000`, expected u16"},
      {"port as text", "schema = 1\n[[worker]]\nid = \"a\"\ntransport = \"ssh\"\nport = \"22\"\n",
       false, ConfigError::Kind::Parse, "invalid type: string \"22\", expected u16"},
      {"host as number", "schema = 1\n[[worker]]\nid = \"a\"\ntransport = \"ssh\"\nhost = 1\n",
       false, ConfigError::Kind::Parse, "invalid type: integer `1`, expected a string"},
      {"row without transport", "schema = 1\n[[worker]]\nid = \"a\"\n", false,
       ConfigError::Kind::Parse, "missing field `transport`"},
      {"negative schema", "schema = -1\n", false, ConfigError::Kind::Parse,
       "invalid value: integer `-1`, expected u32"},
      {"positional row", "schema = 1\nworker = [[\"a\", \"mk\", 1, \"h\", \"ssh\", false]]\n", true,
       ConfigError::Kind::Parse, ""},
      {"positional row short", "schema = 1\nworker = [[\"a\", \"mk\", 1, \"h\"]]\n", false,
       ConfigError::Kind::Parse, "invalid length 4, expected struct WorkerEntry with 19 elements"},
  };
  // The two positional rows differ in whether they reach the fifth value, the transport. With six
  // values the remaining fields take their defaults; with four the required transport is missing
  // and the row is refused by its length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedCapture cap("trace", /*json=*/true);
    auto r = parse_workers(c.text, kPath);
    std::string warnings;
    for (const auto& line : cap.lines()) {
      auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j["level"], "WARN");
      EXPECT_EQ(j["target"], "merovane_core::config");
      EXPECT_EQ(j["path"], kPath);
      EXPECT_EQ(j["known"], 1);
      if (!warnings.empty()) warnings += "|";
      warnings += j["message"].get<std::string>();
    }
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(warnings, c.text_is);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // A refused file must not warn as well: the error is the whole report.
    EXPECT_TRUE(warnings.empty()) << warnings;
    // For parse errors other than the typo message only the ending is compared, so whatever words
    // come before it are left open. The typo and schema messages are matched in full.
    if (c.kind == ConfigError::Kind::Parse && !c.text_is.starts_with("cannot parse")) {
      EXPECT_TRUE(r.error().error.ends_with(c.text_is)) << r.error().error;
    } else {
      EXPECT_EQ(r.error().text(), c.text_is);
    }
  }
}

TEST(WorkersTest, NewerSchemaWarningFields) {
  ScopedCapture cap("trace", /*json=*/true);
  auto r = parse_workers("schema = 2\n[[worker]]\nid = \"a\"\ntransport = \"ssh\"\nhots = 1\n", kPath);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The warning about ignored keys comes before the one about the newer schema. Its keys field is
  // a string that holds the printed list, not a JSON array, and the schema number is called
  // declared here but found in the second warning.
  auto keys = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(keys["keys"], "[\"hots\"]");
  EXPECT_EQ(keys["declared"], 2);
  auto newer = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(newer["found"], 2);
}

TEST(WorkersTest, CanonicalId) {
  const std::pair<const char*, const char*> cases[] = {
      {"alice@Build-Box.Local", "build-box"},
      {"10.0.0.5", "10.0.0.5"},
      {"[FE80::1]", "fe80::1"},
      {"u@[::1]", "::1"},
      {"a@b@Host.Example", "host"},
      {"Host.", "host"},
      {".hidden", ""},
      {"1.2.3", "1"},
      {"01.2.3.4", "01"},
      {"256.1.1.1", "256"},
      {"", ""},
      {"u@", ""},
      {"[build.local]", "[build"},
      {"FE80:0:0:0:0:0:0:1", "fe80:0:0:0:0:0:0:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"Bäcker.lan", "bäcker"},
  };
  for (auto [host, want] : cases) EXPECT_EQ(canonical_id(host), want) << host;
  EXPECT_EQ(default_role(), "worker");
}

}  // namespace
}  // namespace merovane::core::config
