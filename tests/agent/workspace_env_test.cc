// Env renders, drift checks, the contract values a job reads, warm names and parity probes.
#include "agent/workspace/env_render.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workspace/contract.h"
#include "agent/workspace/warm.h"
#include "core/log/capture.h"
#include "proto/frame.h"
#include "tests/support/git_world.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;
using merovane::testing::slurp;
using merovane::testing::TempDir;
using merovane::testing::write_text;

constexpr std::uint64_t kMinute = 60'000;

struct EnvWorld {
  EnvWorld(std::size_t slots = 1)
      : manager(WorkspaceManager::create(dir / "work", dir / "env", slots)),
        worktree(manager->worktree_path("app")) {
    fs::create_directories(worktree);
  }
  // Members are initialised in this order, whatever the initialiser list says: the manager is
  // built from paths under `dir`, and `worktree` is asked of the manager. Moving a line here would
  // read a member before it exists.
  TempDir dir;
  std::shared_ptr<WorkspaceManager> manager;
  fs::path worktree;
};

// Builds the whole message, so the tests notice any change of wording. The first id is the one the
// job carries, the second the pool's current render.
std::string drift_held(const std::string& job, const std::string& held) {
  return "env drift: job rendered " + job + " but the workspace holds " + held +
         " - run `merovane sync` (or just re-run)";
}

const std::string kNoRender =
    "env drift: the workspace has no recorded render - run `merovane sync` (or just re-run)";

TEST(WorkspaceEnvRender, DigestAndToken) {
  EXPECT_EQ(env_digest(""), "e3b0c44298fc");
  EXPECT_EQ(env_digest("A=1\n").size(), 12u);
  EXPECT_EQ(expand_workspace_token("a={workspace}/x b={workspace}", "/w/app"), "a=/w/app/x b=/w/app");
  // The expected values fit eight records a slot, held between 16 and 64: 3 slots give 24, 0 and 2
  // are raised to 16, and 64 slots stop at 64 instead of 512.
  EXPECT_EQ(render_history_bound(0), 16u);
  EXPECT_EQ(render_history_bound(2), 16u);
  EXPECT_EQ(render_history_bound(3), 24u);
  EXPECT_EQ(render_history_bound(64), 64u);
}

/// The folders beside the worktree a `.env` tree was moved aside to.
std::vector<fs::path> env_trees_aside(const EnvWorld& w) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(w.worktree.parent_path())) {
    if (e.path().filename().string().starts_with("app.shell-env-")) found.push_back(e.path());
  }
  return found;
}

// A tree a job left as `.env` is the job's to size: a render or an apply moves it beside the
// worktree, whole, where the gc's heal reaps it later; they never remove it in place.
TEST(WorkspaceEnvRender, ATreeInPlaceOfTheEnvGoesAsideWholeAndWhatElseIsThereGoes) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& env, const fs::path& outside);
    bool tree;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& e, const fs::path&) { write_text(e, "OLD=1\n"); }, false},
      {"a link", [](const fs::path& e, const fs::path& o) { fs::create_symlink(o, e); }, false},
      {"an empty folder", [](const fs::path& e, const fs::path&) { fs::create_directory(e); },
       false},
      {"a tree",
       [](const fs::path& e, const fs::path&) {
         // The last of these files, 199/f, is looked up in the moved folder below to show that the
         // tree arrived whole.
         for (int i = 0; i < 200; ++i) write_text(e / std::to_string(i) / "f", "x");
       },
       true},
  };
  for (bool render : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (render ? " under a render" : " cleared"));
      EnvWorld w;
      const fs::path outside = w.dir / "outside";
      write_text(outside, "keep");
      const fs::path env = w.worktree / ".env";
      c.plant(env, outside);
      if (render) {
        ASSERT_TRUE(write_env_file(w.worktree, "NEW=1\n"));
        EXPECT_EQ(slurp(env), "NEW=1\n");
      } else {
        ASSERT_TRUE(clear_env_name(w.worktree));
        // symlink_status looks at the name itself; plain exists would follow a link and call a
        // dangling one absent while the name was still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(env)));
      }
      // In the link case `.env` points at this file, so its text shows that nothing was written
      // through the link and the target was not removed.
      EXPECT_EQ(slurp(outside), "keep");
      const std::vector<fs::path> aside = env_trees_aside(w);
      if (!c.tree) {
        EXPECT_TRUE(aside.empty());
        continue;
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(slurp(aside[0] / "199" / "f"), "x");
    }
  }
}

TEST(WorkspaceEnvRender, DriftAndRenderAcrossHistory) {
  EnvWorld w;
  auto& m = *w.manager;
  EXPECT_EQ(check_env_drift(m, "app", std::nullopt), std::nullopt) << "no env_id: no check";
  EXPECT_EQ(check_env_drift(m, "app", std::string("aaaaaaaaaaaa")), kNoRender);

  const std::uint64_t t0 = wall_now_ms();
  std::string old_render = "OLD={workspace}\n";
  std::string old_id = record_render(m, "app", old_render, t0 - 10 * kMinute);
  std::string cur_id = record_render(m, "app", "NEW=1\n", t0);
  EXPECT_EQ(m.current_renders.get("app"), cur_id);
  // A job whose env_id is no longer the current render still passes while the history holds that
  // id, so an apply does not at once fail jobs made for the render before it.
  EXPECT_EQ(check_env_drift(m, "app", old_id), std::nullopt) << "applied 10 minutes ago";
  EXPECT_EQ(check_env_drift(m, "app", cur_id), std::nullopt);
  ASSERT_TRUE(render_env(m, "app", old_id));
  EXPECT_EQ(slurp(w.worktree / ".env"), "OLD=" + w.worktree.string() + "\n");
  // Rendering an older id makes it the current render too, so current_renders follows what is in
  // `.env` and not the latest apply.
  EXPECT_EQ(m.current_renders.get("app"), old_id);
  struct stat st {};
  ASSERT_EQ(::stat((w.worktree / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Sixteen minutes on, a later apply drops the old record.
  std::string later_id = record_render(m, "app", "LATER=1\n", t0 + 6 * kMinute);
  // The age counts from the apply at t0 - 10 minutes; rendering the old id above did not renew it.
  // At t0 + 6 minutes it is past the 15-minute window, and the message names the later id because
  // that apply became the current render.
  EXPECT_EQ(check_env_drift(m, "app", old_id), drift_held(old_id, later_id));
  EXPECT_EQ(render_env(m, "app", old_id).error(),
            "env drift: render " + old_id + " is not known here - run `merovane sync` (or just re-run)");

  // No env_id: the current render leaves the worktree.
  ASSERT_TRUE(render_env(m, "app", std::nullopt));
  EXPECT_FALSE(fs::exists(w.worktree / ".env"));
  EXPECT_FALSE(m.current_renders.get("app"));

  // A restarted daemon knows no render.
  auto fresh = WorkspaceManager::create(w.dir / "work", w.dir / "env", 1);
  EXPECT_EQ(check_env_drift(*fresh, "app", later_id), kNoRender);
}

TEST(WorkspaceEnvRender, HistoryKeepsOneRecordPerDigestWithinItsBound) {
  EnvWorld w(2);
  auto& m = *w.manager;
  const std::uint64_t t0 = wall_now_ms();
  record_render(m, "app", "A=1\n", t0);
  record_render(m, "app", "A=1\n", t0 + 1000);
  {
    std::lock_guard lock(m.render_history.mu);
    // Equal text gives an equal digest, so the second call renews the time of the one record
    // instead of adding a copy.
    ASSERT_EQ(m.render_history.by_pool["app"].size(), 1u);
    EXPECT_EQ(m.render_history.by_pool["app"][0].applied_at_ms, t0 + 1000);
  }
  // Exactly 900,000 ms after the renewed A=1 record: a record that has just reached the window's
  // length is already dropped.
  record_render(m, "app", "B=1\n", t0 + 1000 + 900'000);
  {
    std::lock_guard lock(m.render_history.mu);
    EXPECT_EQ(m.render_history.by_pool["app"].size(), 1u) << "a record 15 minutes old is dropped";
  }
  // All twenty share one time, 1,099,000 ms after B=1, so that record falls out by age. C=0 to
  // C=19 then compete for 16 places, and the four added first, C=0 to C=3, are dropped.
  for (int i = 0; i < 20; ++i) record_render(m, "app", "C=" + std::to_string(i), t0 + 2'000'000);
  std::lock_guard lock(m.render_history.mu);
  auto& list = m.render_history.by_pool["app"];
  ASSERT_EQ(list.size(), 16u) << "2 slots keep at most 16";
  EXPECT_EQ(list.front().env.view(), "C=4") << "the oldest went first";
}

TEST(WorkspaceEnvRender, AlreadyRendered) {
  EnvWorld w;
  auto& m = *w.manager;
  std::optional<std::string> render = "A=1\n";
  EXPECT_FALSE(env_already_rendered(m, "app", w.worktree, render)) << "no .env yet";
  write_text(w.worktree / ".env", "A=1\n");
  EXPECT_FALSE(env_already_rendered(m, "app", w.worktree, render)) << "not the current render";
  record_render(m, "app", *render, wall_now_ms());
  EXPECT_TRUE(env_already_rendered(m, "app", w.worktree, render));
  EXPECT_FALSE(env_already_rendered(m, "app", w.worktree, std::nullopt)) << "a .env to remove";
  fs::remove(w.worktree / ".env");
  // When no render is wanted, two things must hold: no `.env` in the worktree and no entry in
  // current_renders. Here only the first does.
  EXPECT_FALSE(env_already_rendered(m, "app", w.worktree, std::nullopt)) << "a render to forget";
  m.current_renders.erase("app");
  EXPECT_TRUE(env_already_rendered(m, "app", w.worktree, std::nullopt));
  write_text(w.dir / "env" / "app.env", "LEGACY=1\n");
  // Once env/app.env exists, asking for no render makes its text the wanted `.env`, so a worktree
  // without the file no longer passes until the same text is there.
  EXPECT_FALSE(env_already_rendered(m, "app", w.worktree, std::nullopt));
  write_text(w.worktree / ".env", "LEGACY=1\n");
  EXPECT_TRUE(env_already_rendered(m, "app", w.worktree, std::nullopt));
}

TEST(WorkspaceEnvRender, ALegacyFileTooLargeForTheApplyIsNeverTakenAsRendered) {
  // Every env file is read up to one frame's size: the apply refuses a larger legacy file, so
  // its fast path must not take the same file, copied to `.env`, as already rendered.
  EnvWorld w;
  auto& m = *w.manager;
  for (const std::size_t size : {std::size_t{proto::frame::kMaxFrameLen},
                                 std::size_t{proto::frame::kMaxFrameLen} + 1}) {
    const std::string text(size, '#');
    write_text(w.dir / "env" / "app.env", text);
    write_text(w.worktree / ".env", text);
    // Both files hold the same text in each round, so size alone decides: exactly kMaxFrameLen
    // bytes still count as rendered, and one byte more does not.
    EXPECT_EQ(env_already_rendered(m, "app", w.worktree, std::nullopt),
              size <= proto::frame::kMaxFrameLen)
        << size;
  }
}

TEST(WorkspaceEnvRender, PrivateWritesNeverFollowALinkInTheTree) {
  TempDir dir;
  write_text(dir / "victim", "untouched\n");
  // `.env.tmp` is an obvious name for a temporary file beside `.env`. A writer that opened it
  // would follow the link and put the secret into `victim`. The link must survive as well, which
  // shows that the name was not reused.
  fs::create_symlink(dir / "victim", dir / ".env.tmp");
  ASSERT_TRUE(write_private_file(dir / ".env", "SECRET=1\n"));
  EXPECT_EQ(slurp(dir / "victim"), "untouched\n");
  EXPECT_TRUE(fs::is_symlink(dir / ".env.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_atomic(dir / "c.json", "{}"));
  EXPECT_EQ(slurp(dir / "c.json"), "{}");
}

TEST(WorkspaceEnvRender, ContractValuesAJobReads) {
  EnvWorld w;
  auto& m = *w.manager;
  EXPECT_EQ(job_cache_env(m, "app"), CacheEnv{}) << "no contract file";
  // Good rows sit next to broken ones: a cache_env row with no value and one with a number,
  // numbers among the jobs_env and warm names, a step whose cwd leaves the worktree and a step
  // with an empty run.
  write_text(m.contract_path("app"),
             R"({"cache_env":[{"key":"A","value":"1"},{"key":"NOVALUE"},{"key":"B","value":2}],)"
             R"("jobs_env":["K",3],"prepare":[)"
             R"({"cwd":"web","fingerprint":["package.json","/etc/passwd","../x"],"name":"npm","run":["npm","ci"],"tool":"npm"},)"
             R"({"cwd":"../out","fingerprint":[],"name":"climb","run":["x"],"tool":null},)"
             R"({"cwd":null,"fingerprint":[],"name":"empty","run":[],"tool":null},)"
             R"({"cwd":null,"fingerprint":["Cargo.lock"],"name":"fetch","run":["cargo","fetch"],"tool":null}],)"
             R"("warm":["target","dist",3]})");
  EXPECT_EQ(job_cache_env(m, "app"), (CacheEnv{{{"A", "1"}}, {"K"}}))
      << "the file is read again after a miss; malformed rows are skipped";
  auto steps = prepare_steps(m, "app");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].name, "npm");
  EXPECT_EQ(steps[0].cwd, (w.worktree / "web").string());
  // Fingerprint names are resolved against the step's own cwd, here web. The absolute path and the
  // one that climbs out are dropped, and the step is kept.
  EXPECT_EQ(steps[0].fingerprint, std::vector<std::string>{(w.worktree / "web/package.json").string()});
  EXPECT_EQ(steps[0].tool, "npm");
  EXPECT_EQ(steps[0].stamp, (w.dir / "work" / "app.prepare" / "npm.stamp").string());
  EXPECT_EQ(steps[1].cwd, w.worktree.string());
  // The four defaults come first in a fixed order, then the names the contract adds; `target` is
  // already a default and is not repeated.
  EXPECT_EQ(warm_paths(m, "app"),
            (std::vector<std::string>{"target", ".env", "node_modules", ".venv", "dist"}));
}

TEST(WorkspaceWarm, NamesAndTheirFile) {
  // Trailing slashes are trimmed before duplicates are sought, so target/ falls together with the
  // default. The absolute path and the one with .. are dropped.
  EXPECT_EQ(normalise_warm({"target/", "build//", "/abs", "a/../b", "target"}),
            (std::vector<std::string>{"target", ".env", "node_modules", ".venv", "build"}));
  // The .git name is refused in capitals too. An empty or single-dot component drops the whole
  // name, while a plain nested name such as cache/sub stays.
  EXPECT_EQ(normalise_warm({".", ".git", ".GIT", "a//b", "./x", "x/.", "", "///", "cache/sub"}),
            (std::vector<std::string>{"target", ".env", "node_modules", ".venv", "cache/sub"}))
      << "names that would let the cache collection remove the worktree or its .git are skipped";

  EnvWorld w;
  auto defaults = std::vector<std::string>{"target", ".env", "node_modules", ".venv"};
  EXPECT_EQ(warm_paths(*w.manager, "app"), defaults);
  write_text(w.manager->contract_path("app"), R"({"warm":["dist"]})");
  EXPECT_EQ(warm_paths(*w.manager, "app").back(), "dist") << "a miss is not remembered";
}

TEST(WorkspaceWarm, ParityProbes) {
  TempDir dir;
  write_text(dir / "marker", "in the worktree\n");
  core::telemetry::ScopedCapture cap("merovaned::workspace=warn");
  // `cat` finds its file by a relative name, so it shows that probes run in the given folder, and
  // `sleep 5` outlasts the limit of 2000 ms. A failed or late probe leaves an empty answer in its
  // own place, and the other answers are not affected.
  std::vector<proto::control::ParityProbe> probes = {
      {"fails", {"false"}},
      {"cat", {"cat", "marker"}},
      {"slow", {"sleep", "5"}},
      {"sim", {"false"}},
  };
  ::unsetenv("MEROVANE_ALLOW_SIMULATE");
  ::setenv("MEROVANE_SIM_PARITY", "sim=forced", 1);
  auto answers = parity_answers(dir.path(), std::nullopt, probes, std::chrono::milliseconds(2000));
  EXPECT_EQ(answers, (std::vector<proto::control::ParityAnswer>{
                         {"fails", std::nullopt}, {"cat", "in the worktree"}, {"slow", std::nullopt},
                         {"sim", std::nullopt}}))
      << "without MEROVANE_ALLOW_SIMULATE every probe runs";
  bool slow_logged = false;
  for (const auto& l : cap.lines()) {
    slow_logged |= l.find("parity: the probe answered nothing") != std::string::npos &&
                   l.find("sleep 5") != std::string::npos;
  }
  EXPECT_TRUE(slow_logged);

  ::setenv("MEROVANE_ALLOW_SIMULATE", "1", 1);
  // The probe's own command is `false`, which gives no answer, so the text can only come from the
  // variable. Both variables belong to the whole process and are unset right after, so that later
  // tests do not see them.
  answers = parity_answers(dir.path(), std::nullopt, {probes[3]}, std::chrono::milliseconds(300));
  ::unsetenv("MEROVANE_ALLOW_SIMULATE");
  ::unsetenv("MEROVANE_SIM_PARITY");
  EXPECT_EQ(answers[0].answer, "forced");
}

}  // namespace
}  // namespace merovane::agent::workspace
