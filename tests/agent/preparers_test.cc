/*
 * Exercises prepare steps from their JSON form to their effect on a job. A spec is parsed and
 * written back, a step's fingerprint files are hashed, and run_preparers compares the result with
 * the step's stamp file to decide between skipping and running the command. The tests share no
 * state: those that touch the disk work in their own temporary directory. A last test covers
 * exec_shim when it has no command to run.
 */
#include "agent/jobs/preparers.h"
#include "agent/jobs/exec_shim.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

namespace fs = std::filesystem;

using merovane::testing::TempDir;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the caller reads it. An existing file is replaced, and a missing parent directory is not
// created.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(PrepareSpec, ReadsStepsAndRefusesBadFiles) {
  // Leaves out the stamp and the closing brace so that each row can add its own ending to an
  // otherwise valid step.
  const std::string base = R"("name":"deps","cwd":"/w","run":["make","deps"],"fingerprint":["/w/lock"])";
  struct Case {
    std::string text;
    std::string error;  ///< empty: accepted
  };
  // A tool may be left out or null and unknown keys pass at both levels, but a repeated known key
  // is refused, even when both values are the same, as with the two empty step lists.
  const Case cases[] = {
      {"{\"steps\":[{" + base + ",\"stamp\":\"/s\"}]}", ""},
      {"{\"steps\":[{" + base + ",\"tool\":null,\"stamp\":\"/s\"}]}", ""},
      {"{\"steps\":[{" + base + ",\"tool\":\"cargo\",\"stamp\":\"/s\",\"extra\":1}],\"x\":2}", ""},
      {"{\"steps\":[{" + base + "}]}", "missing field `stamp`"},
      {"{\"steps\":[{" + base + ",\"stamp\":\"/s\",\"name\":\"again\"}]}", "duplicate field `name`"},
      {"{\"steps\":[],\"steps\":[]}", "duplicate field `steps`"},
      {"{}", "missing field `steps`"},
      {"{\"steps\":[{" + base + ",\"stamp\":5}]}", "expected a string"},
  };
  for (const auto& c : cases) {
    auto spec = parse_prepare_spec(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(spec.has_value()) << c.text << ": " << spec.error();
      ASSERT_EQ(spec->steps.size(), 1u);
      EXPECT_EQ(spec->steps[0].run, (std::vector<std::string>{"make", "deps"}));
    } else {
      ASSERT_FALSE(spec.has_value()) << c.text;
      EXPECT_NE(spec.error().find(c.error), std::string::npos) << spec.error();
    }
  }
  EXPECT_FALSE(parse_prepare_spec("{not json").has_value());
}

TEST(PrepareSpec, WritesTheFixedKeyOrderAndReadsItBack) {
  PrepareSpec spec;
  spec.steps.push_back({"deps", "/w", {"npm", "ci"}, {"/w/package-lock.json"}, std::nullopt, "/s/a"});
  // Quotes in the name test the escaping, and the empty lists must still be written in a form the
  // parser accepts.
  spec.steps.push_back({"tool \"q\"", "/w", {}, {}, "cargo", "/s/b"});
  const std::string text = write_prepare_spec(spec);
  // Cuts the text after the first closing brace, which ends the first step because none of its
  // values contains one. An absent tool must appear as null rather than be dropped.
  EXPECT_EQ(text.substr(0, text.find('}') + 1),
            R"({"steps":[{"name":"deps","cwd":"/w","run":["npm","ci"],)"
            R"("fingerprint":["/w/package-lock.json"],"tool":null,"stamp":"/s/a"})");
  auto back = parse_prepare_spec(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->steps.size(), 2u);
  EXPECT_EQ(back->steps[1].name, "tool \"q\"");
  EXPECT_EQ(back->steps[1].tool, std::optional<std::string>("cargo"));
  EXPECT_FALSE(back->steps[0].tool.has_value());
}

TEST(Preparers, FirstVersionToken) {
  // The token starts at the first digit and a dot stays only with a digit after it: "2." gives
  // "2", and "..7..8" stops at the double dot and gives "7".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"cargo 1.98.1 (abc 2025-01-01)", "1.98.1"},
      {"v2.", "2"},
      {"tool 3.x", "3"},
      {"no digits", std::nullopt},
      {"..7..8", "7"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(first_version_token(text), want) << text;
}

TEST(Preparers, FingerprintTellsAbsentFromEmptyAndFollowsContents) {
  TempDir dir;
  const std::string lock = (dir.path() / "lock").string();
  // Taken before the file exists. A missing file must still yield a digest, and one that differs
  // from that of an empty file, so that creating an empty lock file counts as a change.
  const std::string absent = fingerprint_digest({lock});
  put(lock, "");
  const std::string empty = fingerprint_digest({lock});
  put(lock, "a");
  const std::string one = fingerprint_digest({lock});
  EXPECT_EQ(absent.size(), 64u);
  EXPECT_NE(absent, empty);
  EXPECT_NE(empty, one);
  EXPECT_EQ(one, fingerprint_digest({lock}));
}

TEST(Preparers, StampWithTrailingLineEndStillMatches) {
  TempDir dir;
  PrepareStepAbs step{"deps", dir.path().string(), {"false"}, {}, std::nullopt,
                      (dir.path() / "stamp").string()};
  put(step.stamp, stamp_text(fingerprint_digest({}), std::nullopt) + "\n");
  // `false` would fail the job: a matching stamp must skip it.
  EXPECT_FALSE(run_preparers({step}).stop_status.has_value());
}

TEST(Preparers, RunsOnceThenSkipsAndReportsFailures) {
  TempDir dir;
  const std::string count = (dir.path() / "count").string();
  // Neither the lock file nor the "st" directory exists yet. The first run must therefore accept a
  // missing fingerprint file and create the stamp's directory, or the second run would have
  // nothing to match.
  PrepareStepAbs step{"deps", dir.path().string(),
                      {"sh", "-c", "echo x >> count"}, {(dir.path() / "lock").string()},
                      std::nullopt, (dir.path() / "st" / "deps.stamp").string()};
  EXPECT_FALSE(run_preparers({step}).stop_status.has_value());
  EXPECT_FALSE(run_preparers({step}).stop_status.has_value());
  // The command appends one line per run, so a single "x" proves that the second call skipped it.
  std::ifstream in(count);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "x\n");
  // New contents change the fingerprint, so the old stamp no longer matches. This call also leaves
  // a current stamp for the step reused below.
  put(dir.path() / "lock", "changed");
  EXPECT_FALSE(run_preparers({step}).stop_status.has_value());

  struct Case {
    std::vector<std::string> run;
    std::string cwd;
    int status;
  };
  // The command's own exit code passes through, as with 2. The other rows fix the codes for an
  // empty command (78), death by a signal (70), a missing directory or program (127) and a path
  // that can't be executed (69).
  const Case failures[] = {
      {{"sh", "-c", "exit 2"}, dir.path().string(), 2},
      {{}, dir.path().string(), 78},
      {{"sh", "-c", "kill -KILL $$"}, dir.path().string(), 70},
      {{"true"}, (dir.path() / "no-such-dir").string(), 127},
      {{"no-such-program-here"}, dir.path().string(), 127},
      {{"/etc"}, dir.path().string(), 69},
  };
  for (const auto& c : failures) {
    // The rows share one stamp path and the same empty fingerprint. If a failed step left a stamp,
    // the next row would be skipped and report no status.
    PrepareStepAbs bad{"bad", c.cwd, c.run, {}, std::nullopt, (dir.path() / "bad.stamp").string()};
    EXPECT_EQ(run_preparers({bad, step}).stop_status, std::optional<int>(c.status))
        << (c.run.empty() ? "(empty)" : c.run.back());
  }
}

TEST(ExecShim, EmptyArgvIsAUsageError) {
  ::testing::internal::CaptureStderr();
  // With nothing to execute the call returns, so its message and status can be checked inside the
  // test process.
  const int status = exec_shim({}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "exec-shim: empty argv\n");
  EXPECT_EQ(status, 64);
}

}  // namespace
}  // namespace merovane::agent::jobs
