// The cache collection on small trees whose sizes are apparent (sparse files stand for GiB of
// build output) and whose ages are set with utimensat, and the other collectors on real git
// mirrors, worktrees, packs and refs pushed from a developer's clone.
#include "agent/workspace/gc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workspace/apply.h"
#include "agent/workspace/capture.h"
#include "agent/workspace/claims.h"
#include "agent/workspace/repo_upkeep.h"
#include "core/log/capture.h"
#include "tests/support/git_world.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::GitWorld;
using testing::q;
using testing::sh;
using merovane::testing::write_text;

// Free space, targets and cache sizes are passed in KiB, so 25 * kGiB is 26,214,400. The logged
// deficit_mb of 25600 is that number divided by 1024.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 20;  // in KiB
constexpr std::int64_t kHour = 3600;

/// Sets the times of `p` (never through a link) to `age_s` seconds ago; negative is the future.
void gc_set_age(const fs::path& p, std::int64_t age_s) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - age_s;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // A fatal assertion needs a void function and leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Reads the entry itself and not a link's target, as gc_set_age writes it. A path that cannot be
// read gives -1, and a time in the future is negative as well.
std::int64_t gc_age_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return ::time(nullptr) - st.st_mtim.tv_sec;
}

/// Apparent size in KiB below `p`, links not followed: what the sparse files stand for.
std::uint64_t apparent_kib(const fs::path& p) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so the second test is what keeps a link to a file out of the
    // sum.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += it->file_size(ec);
  }
  // The bytes are summed first and divided once, so the one-byte file in a cache rounds away: a
  // cache made with 4 KiB is sized as exactly 4.
  return bytes / 1024;
}

/// A cache directory of `kib` apparent KiB holding three entries (a file, a directory, a file
/// in it).
void gc_make_cache(const fs::path& dir, std::uint64_t kib) {
  // The entry count feeds the expected inodes: the cache directory itself is not counted, so one
  // cache adds 3 and the plan case that removes three caches expects 9.
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "f", "x");
  int fd = ::open((dir / "blob").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file sets its length without writing data, so a cache of several GiB costs
  // almost no real disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kib * 1024)), 0);
  ::close(fd);
}

/// A disk whose free space grows by what the collector removes from the work directory.
struct FakeDisk {
  // `work` must stay the first member, because used_at_start is measured from it after the
  // parameter has been moved away. The measure is taken once, at construction, so a test makes its
  // pools before its disk.
  fs::path work;
  std::uint64_t free_at_start = 0;
  std::uint64_t used_at_start = 0;
  bool broken = false;
  int measures = 0;

  FakeDisk(fs::path w, std::uint64_t free_kib)
      : work(std::move(w)), free_at_start(free_kib), used_at_start(apparent_kib(work)) {}
  FreeSpaceMeasure measure() {
    // The function keeps a pointer to this disk, so the disk must outlive the pass and must not be
    // moved. Changes to `broken` take effect at the next call.
    return [this]() -> std::optional<std::uint64_t> {
      ++measures;
      if (broken) return std::nullopt;
      // Free space is the start value plus what has gone: 15 GiB free and a 3 GiB cache removed
      // give 18. The min stops the unsigned subtraction from wrapping if the work directory has
      // grown since the start.
      return free_at_start + (used_at_start - std::min(used_at_start, apparent_kib(work)));
    };
  }
  // Sizes by file length, to match FakeDisk. Counting allocated blocks would find next to nothing
  // in the sparse files.
  static CacheSizer sizer() {
    return [](const fs::path& p) -> std::optional<std::uint64_t> { return apparent_kib(p); };
  }
};

struct PoolSpec {
  std::string name;
  std::int64_t age_s;                                    // of caches and mirror
  std::vector<std::pair<std::string, std::uint64_t>> caches;  // name, KiB
};

/// A pool on disk: mirror directory, worktree with its caches, a source file and a `.env`
/// directory (a warm name the collector must never remove).
void gc_make_pool(const fs::path& work, const PoolSpec& spec) {
  const fs::path wt = work / spec.name;
  fs::create_directories(wt);
  // An empty directory stands for the mirror. That is enough where only its time is read or the
  // whole of it is removed.
  fs::create_directories(work / (spec.name + ".git"));
  write_text(wt / "main.rs", "fn main() {}\n");
  write_text(wt / ".env" / "keep", "A=1\n");
  for (const auto& [name, kib] : spec.caches) {
    gc_make_cache(wt / name, kib);
    // The age is set last, since adding entries renews a directory's time. The files inside keep
    // the present time, yet the cases expect such a pool to count as old, so the age comes from
    // the cache directory and the mirror.
    gc_set_age(wt / name, spec.age_s);
  }
  gc_set_age(work / (spec.name + ".git"), spec.age_s);
}

struct PlanCase {
  std::string label;
  std::uint64_t free_kib;
  std::uint64_t target_kib;
  std::vector<PoolSpec> pools;
  // Filled by position in the cases: pools reaped, inodes, reclaimable KiB, deficit KiB, pools
  // skipped as young, pools busy, stood down.
  GcOutcome expected;
  std::vector<std::string> reaped_pools;  // whose caches must be gone
  std::string log_text;                   // a text the pass must log; empty: none
};

// Between 20 GiB free and the target, a pass that cannot reach the target removes nothing. In the
// first case 25 GiB free of 50 leaves a deficit of 25, the old caches hold 6 + 4 = 10, and both
// stay. Pools used up to five hours ago are young there and do not count as reclaimable.
TEST(WorkspaceGcPlan, EdgeCases) {
  const std::int64_t day = 24 * kHour;
  // Below 20 GiB the deficit is measured to 20 and not to the target. In the fourth case 15 GiB
  // are free, so 5 are missing. Pool a goes first with 3 + 1 and brings 19, then b with 3 brings
  // 22 and the pass stops. Pool c, two hours old, was eligible and counts in the 10 GiB
  // reclaimable but stays; d, at 30 minutes, is young.
  const std::vector<PlanCase> cases = {
      {"eligible caches smaller than the deficit stand down",
       25 * kGiB, 50 * kGiB,
       {{"a", 3 * day, {{"target", 6 * kGiB}}}, {"b", 2 * day, {{"node_modules", 4 * kGiB}}}},
       {0, 0, 10 * kGiB, 25 * kGiB, 0, 0, true},
       {},
       "\"deficit_mb\":25600"},
      {"every pool young above the line stands down",
       25 * kGiB, 50 * kGiB,
       {{"a", kHour, {{"target", kGiB}}}, {"b", 2 * kHour, {{".venv", kGiB}}},
        {"c", 5 * kHour, {{"target", kGiB}}}},
       {0, 0, 0, 25 * kGiB, 3, 0, true},
       {},
       "every cache belongs to a lane that used it within the age floor"},
      {"no caches at all stand down",
       25 * kGiB, 50 * kGiB,
       {},
       {0, 0, 0, 25 * kGiB, 0, 0, true},
       {},
       "there are no reclaimable caches here at all"},
      {"below 20 GiB: the hour floor, oldest first, until 20 GiB are free",
       15 * kGiB, 50 * kGiB,
       {{"c", 2 * kHour, {{"target", 3 * kGiB}}},
        {"a", 3 * day, {{"target", 3 * kGiB}, {"node_modules", kGiB}}},
        {"b", 2 * day, {{"target", 3 * kGiB}}},
        {"d", 30 * 60, {{"target", kGiB}}}},
       {2, 9, 10 * kGiB, 5 * kGiB, 1, 0, false},
       {"a", "b"},
       "gc: removed the pool's warm caches (disk below floor)"},
      {"below 20 GiB a small reclaimable total is still taken",
       15 * kGiB, 50 * kGiB,
       {{"a", 2 * kHour, {{"target", kGiB}}}},
       {1, 3, kGiB, 5 * kGiB, 0, 0, false},
       {"a"},
       "\"caches\":\"target\""},
      {"below 20 GiB with every pool young: only the least recently used goes",
       15 * kGiB, 50 * kGiB,
       {{"a", 10 * 60, {{"target", kGiB}}}, {"b", 50 * 60, {{"target", kGiB}}},
        {"c", 20 * 60, {{"target", kGiB}}}},
       {1, 3, 3 * kGiB, 5 * kGiB, 2, 0, false},
       {"b"},
       ""},
      {"at the target and above the line nothing is touched",
       60 * kGiB, 50 * kGiB,
       {{"a", 3 * day, {{"target", kGiB}}}, {"b", kHour, {{"target", kGiB}}}},
       {0, 0, 0, 0, 1, 0, false},
       {},
       ""},
      {"a mirror in the future keeps its pool young",
       15 * kGiB, 50 * kGiB,
       {{"a", -kHour, {{"target", kGiB}}}, {"b", 2 * kHour, {{"target", kGiB}}}},
       {1, 3, kGiB, 5 * kGiB, 1, 0, false},
       {"b"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GitWorld world;
    fs::create_directories(world.work());
    // A pool without any cache is never a candidate.
    gc_make_pool(world.work(), {"bare", 3 * day, {}});
    for (const auto& p : c.pools) gc_make_pool(world.work(), p);
    FakeDisk disk(world.work(), c.free_kib);
    core::telemetry::ScopedCapture cap("trace", true);
    GcOutcome got = gc_plan(world.manager(), c.target_kib, disk.measure(), FakeDisk::sizer());
    EXPECT_EQ(got.reaped, c.expected.reaped);
    EXPECT_EQ(got.inodes, c.expected.inodes);
    EXPECT_EQ(got.reclaimable_kib, c.expected.reclaimable_kib);
    EXPECT_EQ(got.deficit_kib, c.expected.deficit_kib);
    EXPECT_EQ(got.skipped_young, c.expected.skipped_young);
    EXPECT_EQ(got.busy, c.expected.busy);
    EXPECT_EQ(got.stood_down, c.expected.stood_down);
    for (const auto& p : c.pools) {
      // A pool's caches go together, so one flag for the pool decides what is expected of each of
      // them.
      const bool gone = std::find(c.reaped_pools.begin(), c.reaped_pools.end(), p.name) !=
                        c.reaped_pools.end();
      for (const auto& [cache, kib] : p.caches) {
        EXPECT_EQ(fs::exists(world.work() / p.name / cache), !gone) << p.name << "/" << cache;
      }
      EXPECT_TRUE(fs::exists(world.work() / p.name / ".env" / "keep")) << p.name;
      EXPECT_TRUE(fs::exists(world.work() / p.name / "main.rs")) << p.name;
    }
    std::string all;
    for (const auto& l : cap.lines()) all += l + "\n";
    if (!c.log_text.empty()) {
      EXPECT_NE(all.find(c.log_text), std::string::npos) << all;
    }
  }
}

TEST(WorkspaceGcPlan, UnmeasurableFreeSpaceTouchesNothing) {
  GitWorld world;
  gc_make_pool(world.work(), {"a", 3 * 24 * kHour, {{"target", kGiB}}});
  FakeDisk disk(world.work(), 0);
  disk.broken = true;
  core::telemetry::ScopedCapture cap("trace", true);
  GcOutcome got = gc_plan(world.manager(), 50 * kGiB, disk.measure(), FakeDisk::sizer());
  GcOutcome expected;
  expected.stood_down = true;
  // Only stood_down is set: the deficit and the reclaimable total stay zero, even though the pool
  // has a cache three days old.
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fs::exists(world.work() / "a" / "target" / "blob"));
  bool warned = false;
  for (const auto& l : cap.lines()) {
    warned |= l.find("gc: free space is unmeasurable - standing down (nothing touched)") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
  // A work directory that cannot be listed: all zeros, not stood down, no measure taken.
  GitWorld empty;
  FakeDisk none(empty.root(), 0);
  EXPECT_EQ(gc_plan(empty.manager(), 50 * kGiB, none.measure(), FakeDisk::sizer()), GcOutcome{});
  // The pools are listed before free space is asked for, so a failed listing ends the pass without
  // a measure.
  EXPECT_EQ(none.measures, 0);
}

TEST(WorkspaceGcPlan, LinkedCachesAndLinkedWarmPathsStayOutsideThePool) {
  GitWorld world;
  const fs::path outside = world.root() / "outside";
  gc_make_cache(outside / "node_modules", 2 * kGiB);
  gc_make_cache(outside / "target", 2 * kGiB);
  gc_make_pool(world.work(), {"p", 3 * 24 * kHour, {{".venv", kGiB}}});
  const fs::path wt = world.work() / "p";
  // The contract below makes a/node_modules a warm name, so the name alone would admit it. Only
  // noticing that `a` is a link keeps the collector from deleting files outside the work
  // directory.
  fs::create_directory_symlink(outside, wt / "a");                // a/node_modules reaches out
  fs::create_directory_symlink(outside / "target", wt / "target");  // the cache is a link
  write_text(world.work() / "p.contract.json", R"({"warm":["a/node_modules"]})");
  gc_set_age(wt / ".venv", 3 * 24 * kHour);

  auto candidates = pool_candidates(world.manager());
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].caches, std::vector<std::string>{".venv"});

  FakeDisk disk(world.work(), 15 * kGiB);
  GcOutcome got = gc_plan(world.manager(), 50 * kGiB, disk.measure(), FakeDisk::sizer());
  EXPECT_EQ(got.reaped, 1u);
  // The 4 GiB behind the links would show up here if they were followed; .venv alone gives 1.
  EXPECT_EQ(got.reclaimable_kib, kGiB) << "linked caches are not sized";
  EXPECT_FALSE(fs::exists(wt / ".venv"));
  EXPECT_TRUE(fs::is_symlink(wt / "a"));
  EXPECT_TRUE(fs::is_symlink(wt / "target"));
  EXPECT_TRUE(fs::exists(outside / "node_modules" / "blob"));
  EXPECT_TRUE(fs::exists(outside / "node_modules" / "sub" / "f"));
  EXPECT_TRUE(fs::exists(outside / "target" / "blob"));
}

TEST(WorkspaceGcPlan, BusyPoolsKeepTheirCaches) {
  GitWorld world(2);
  // The two held pools are older than the idle one, so a pass that works oldest first meets both
  // before it reaches a pool it can take. One busy pool must not end the pass.
  gc_make_pool(world.work(), {"running", 4 * 24 * kHour, {{"target", kGiB}}});
  gc_make_pool(world.work(), {"leased", 3 * 24 * kHour, {{"target", kGiB}}});
  gc_make_pool(world.work(), {"idle", 2 * 24 * kHour, {{"target", kGiB}}});
  // A running workspace job holds permit, slot and a shared lease; a request holds the lease.
  auto job = try_claim_job(world.manager(), "running");
  ASSERT_TRUE(job);
  auto request = world.manager().pool_lease("leased")->try_lock();
  ASSERT_TRUE(request);
  FakeDisk disk(world.work(), 15 * kGiB);
  core::telemetry::ScopedCapture cap("trace", true);
  GcOutcome got = gc_plan(world.manager(), 50 * kGiB, disk.measure(), FakeDisk::sizer());
  EXPECT_EQ(got.busy, 2u);
  EXPECT_EQ(got.reaped, 1u);
  EXPECT_TRUE(fs::exists(world.work() / "running" / "target" / "blob"));
  EXPECT_TRUE(fs::exists(world.work() / "leased" / "target" / "blob"));
  EXPECT_FALSE(fs::exists(world.work() / "idle" / "target"));
  std::string all;
  for (const auto& l : cap.lines()) all += l + "\n";
  EXPECT_NE(all.find("gc: pool busy (job slot held), skipped"), std::string::npos) << all;
  EXPECT_NE(all.find("gc: pool busy (lease held), skipped"), std::string::npos) << all;
  // The locks it tried were given back: a job can claim the skipped pool at once.
  request->release();
  // `job` still holds the other pool, so this is a second claim beside it. It would fail if the
  // pass had kept the lease or the slot it tried.
  EXPECT_TRUE(try_claim_job(world.manager(), "leased"));
}

TEST(WorkspaceGcReap, UntouchedPools) {
  struct Case {
    std::string label;
    std::int64_t mirror_age_s;
    bool busy;
    bool reaped;
  };
  // The limit passed below is 24 hours, so 25 and 23 lie on either side of it. A time in the
  // future must count as recent and not wrap round to a huge age.
  const std::vector<Case> cases = {
      {"untouched for 25 hours", 25 * kHour, false, true},
      {"touched 23 hours ago", 23 * kHour, false, false},
      {"a mirror time in the future", -kHour, false, false},
      {"busy", 25 * kHour, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GitWorld world;
    gc_make_pool(world.work(), {"app", c.mirror_age_s, {{"target", 4}}});
    // Declared outside the `if` so that the claim lasts until the end of the round and covers the
    // reap.
    std::optional<JobClaim> job;
    if (c.busy) job = try_claim_job(world.manager(), "app");
    EXPECT_EQ(gc_reap_untouched(world.manager(), std::chrono::hours(24)), c.reaped ? 1u : 0u);
    EXPECT_EQ(fs::exists(world.work() / "app"), !c.reaped);
    EXPECT_EQ(fs::exists(world.work() / "app.git"), !c.reaped);
  }
}

TEST(WorkspaceGcReap, ApplyAndCaptureMarkThePoolUsed) {
  GitWorld world;
  world.make_dev({{"src/main.rs", "fn main() {}\n"}});
  auto state = world.push_state("app");
  ApplyRequest req = testing::apply_request("app", state);
  // The push itself leaves an old mirror old.
  gc_set_age(world.manager().mirror_path("app"), 25 * kHour);
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  EXPECT_LT(gc_age_of(world.manager().mirror_path("app")), 60);
  EXPECT_EQ(gc_reap_untouched(world.manager(), std::chrono::hours(24)), 0u);
  // The fast path (an unchanged tree) marks it too.
  gc_set_age(world.manager().mirror_path("app"), 25 * kHour);
  // The same request again, so the tree is unchanged. The mirror is made old before each step
  // because the step before renewed it; without that the age check would pass even if this call
  // marked nothing.
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  EXPECT_LT(gc_age_of(world.manager().mirror_path("app")), 60);
  gc_set_age(world.manager().mirror_path("app"), 25 * kHour);
  ASSERT_TRUE(capture_workspace(world.manager(), testing::named_pool("app")));
  EXPECT_LT(gc_age_of(world.manager().mirror_path("app")), 60);
  EXPECT_EQ(gc_reap_untouched(world.manager(), std::chrono::hours(24)), 0u);
  EXPECT_TRUE(fs::exists(world.work() / "app" / "src" / "main.rs"));
  // An old mirror with nothing touching it goes, worktree and mirror.
  gc_set_age(world.manager().mirror_path("app"), 25 * kHour);
  EXPECT_EQ(gc_reap_untouched(world.manager(), std::chrono::hours(24)), 1u);
  EXPECT_FALSE(fs::exists(world.work() / "app"));
  EXPECT_FALSE(fs::exists(world.work() / "app.git"));
}

// Lists loose and packed refs alike, so it tells whether a ref exists and not how it is stored. An
// empty text means there is none.
std::string gc_outgoing(const fs::path& mirror) {
  return git_in(mirror, "for-each-ref '--format=%(refname)' refs/merovane/outgoing/");
}

TEST(WorkspaceGcHeal, OutgoingRefsAgeByTheirLooseFile) {
  GitWorld world;
  world.make_dev({{"a.txt", "a\n"}});
  auto state = world.push_state("app");
  ApplyRequest req = testing::apply_request("app", state);
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  auto captured = capture_workspace(world.manager(), testing::named_pool("app"));
  ASSERT_TRUE(captured);
  const fs::path mirror = world.manager().mirror_path("app");
  const fs::path loose = mirror / "refs" / "merovane" / "outgoing" / captured->commit_oid;
  ASSERT_TRUE(fs::is_regular_file(loose));
  const std::string ref = "refs/merovane/outgoing/" + captured->commit_oid;
  // A fresh capture survives though its commit carries a date decades ago.
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 0u);
  EXPECT_EQ(gc_outgoing(mirror), ref);
  // An unchanged capture pushed again renews the file.
  gc_set_age(loose, 7 * kHour);
  // An unchanged worktree gives the same commit again, and so the same ref name. The push then has
  // nothing new to record, but the file's time must still move or a capture in use would age out.
  ASSERT_TRUE(capture_workspace(world.manager(), testing::named_pool("app")));
  EXPECT_LT(gc_age_of(loose), 60);
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 0u);
  // Seven hours without a capture: it goes.
  gc_set_age(loose, 7 * kHour);
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 1u);
  EXPECT_EQ(gc_outgoing(mirror), "");
  // A packed ref has no file to age by: it stays.
  ASSERT_TRUE(capture_workspace(world.manager(), testing::named_pool("app")));
  // Packing moves the ref into the shared packed-refs file and deletes its own file, so the time
  // that the collector reads is gone while the ref still exists.
  git_in(mirror, "pack-refs --all");
  ASSERT_FALSE(fs::exists(loose));
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 0u);
  EXPECT_EQ(gc_outgoing(mirror), ref);
}

TEST(WorkspaceGcHeal, LeftoversAndIndexLocks) {
  GitWorld world;
  world.make_dev({{"a.txt", "a\n"}});
  world.push_state("app");
  const fs::path work = world.work();
  const fs::path lock = work / "app" / ".git" / "index.lock";
  struct Item {
    fs::path path;
    std::int64_t age_s;
    bool dir;
  };
  // The part of the name before the marker is the owning pool, whose lease decides whether the
  // leftover may go. `other` has no worktree here, and its leftover is a plain file, yet it is
  // collected like the rest.
  std::vector<Item> items = {
      {work / "app.shell-1700000000", 7 * kHour, true},
      {work / "app.git.broken-1700000000", 7 * kHour, true},
      {work / "app.shell-1700000001", 5 * kHour, true},
      {work / "other.shell-1", 7 * kHour, false},
      {work / "app.shell-2", -kHour, true},
  };
  for (const auto& it : items) {
    if (it.dir) {
      // Nested content, so that the removal has to be recursive. The age is set after the write,
      // which would renew it.
      write_text(it.path / "x" / "y", "leftover\n");
      gc_set_age(it.path, it.age_s);
    } else {
      write_text(it.path, "leftover\n");
      gc_set_age(it.path, it.age_s);
    }
  }
  write_text(lock, "");
  gc_set_age(lock, 7 * kHour);

  // While the owner's lease is held only the other pool's leftover goes.
  {
    // A shared lease, the kind a running job holds, is enough to protect both the leftovers and
    // the index lock of its pool.
    auto held = world.manager().pool_lease("app")->try_lock_shared();
    ASSERT_TRUE(held);
    EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 1u);
    EXPECT_FALSE(fs::exists(work / "other.shell-1"));
    EXPECT_TRUE(fs::exists(work / "app.shell-1700000000"));
    EXPECT_TRUE(fs::exists(lock));
  }
  core::telemetry::ScopedCapture cap("trace", true);
  // Two old leftovers of `app` and its index.lock; the one of `other` went in the pass before.
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 3u);
  EXPECT_FALSE(fs::exists(work / "app.shell-1700000000"));
  EXPECT_FALSE(fs::exists(work / "app.git.broken-1700000000"));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(work / "app.shell-1700000001")) << "younger than six hours";
  EXPECT_TRUE(fs::exists(work / "app.shell-2")) << "a time in the future";
  EXPECT_TRUE(fs::exists(work / "app" / ".git" / "HEAD"));
  std::string all;
  for (const auto& l : cap.lines()) all += l + "\n";
  EXPECT_NE(all.find("gc: reaped an aged heal leftover"), std::string::npos) << all;
  EXPECT_NE(all.find("\"leftover\":\"app.git.broken-1700000000\""), std::string::npos) << all;
  EXPECT_NE(all.find("gc: removed a stale index.lock no job held"), std::string::npos) << all;

  // A fresh index.lock stays.
  write_text(lock, "");
  // The lease is free now, so age alone protects the lock: git may have just taken it.
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 0u);
  EXPECT_TRUE(fs::exists(lock));
}

TEST(WorkspaceGcHeal, PrivateIndexFilesAStoppedDaemonLeftGoOnceThePoolIsFree) {
  // A daemon killed while git held a private index's lock leaves the index and the lock.
  GitWorld world;
  world.make_dev({{"a.txt", "a\n"}});
  world.push_state("app");
  const fs::path dotgit = world.work() / "app" / ".git";
  // These files are written now and not aged, unlike index.lock above, so a free pool is the only
  // condition for their removal. The names cover the guard, verify and plain forms, with and
  // without numbers and the .lock ending.
  const std::vector<std::string> stale = {
      "merovane-guard-index",          "merovane-guard-index.lock",
      "merovane-guard-index-12-3",     "merovane-guard-index-12-3.lock",
      "merovane-verify-index-12-4.lock", "merovane-index-12"};
  for (const auto& name : stale) write_text(dotgit / name, "");
  // Shares the prefix but is no index file, so matching on the prefix alone would delete it.
  write_text(dotgit / "merovane-notes", "not an index\n");
  {
    // A computation may be under way while the pool is used.
    auto held = world.manager().pool_lease("app")->try_lock_shared();
    ASSERT_TRUE(held);
    EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 0u);
    for (const auto& name : stale) EXPECT_TRUE(fs::exists(dotgit / name)) << name;
  }
  core::telemetry::ScopedCapture cap("trace", true);
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dotgit / name)) << name;
  EXPECT_TRUE(fs::exists(dotgit / "merovane-notes"));
  EXPECT_TRUE(fs::exists(dotgit / "HEAD"));
  std::string all;
  for (const auto& l : cap.lines()) all += l + "\n";
  EXPECT_NE(all.find("gc: removed private index files a stopped daemon left"), std::string::npos)
      << all;
}

TEST(WorkspaceGcHeal, LinkedGitDirectoryIsNotEntered) {
  GitWorld world;
  gc_make_pool(world.work(), {"app", 0, {}});
  const fs::path elsewhere = world.root() / "elsewhere";
  write_text(elsewhere / "index.lock", "");
  // Old enough to be removed in a free pool, so the lock survives only because the linked .git is
  // not entered.
  gc_set_age(elsewhere / "index.lock", 7 * kHour);
  fs::create_directory_symlink(elsewhere, world.work() / "app" / ".git");
  EXPECT_EQ(heal_leftovers(world.manager(), std::chrono::hours(6)), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "index.lock"));
}

std::uint64_t gc_pack_count(const fs::path& mirror) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(mirror / "objects" / "pack")) {
    // Other files such as .idx lie beside a pack, so counting all entries would give too many.
    if (e.path().extension() == ".pack") ++n;
  }
  return n;
}

/// A mirror holding `packs` packs, each from one push of the developer's clone.
void gc_push_packs(GitWorld& world, const std::string& pool, int packs) {
  const fs::path mirror = world.manager().mirror_path(pool);
  // A second call for the same pool adds packs to the mirror it already has.
  if (!fs::exists(mirror)) {
    ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool(pool)));
  }
  // Git unpacks a push with fewer objects than this limit into loose files. With a limit of 1 a
  // push that brings any object is kept as a pack, which makes the pack count equal the number of
  // pushes.
  git_in(mirror, "config receive.unpackLimit 1");
  for (int i = 0; i < packs; ++i) {
    // The text differs from the commit before, as git would otherwise refuse an empty commit and
    // the push would bring no pack.
    write_text(world.dev() / "n.txt", pool + std::to_string(i) + "\n");
    git_in(world.dev(), "add -A");
    git_in(world.dev(), "commit -q -m step");
    git_in(world.dev(), "push -q -f " + q(mirror) + " HEAD:refs/heads/" + pool);
  }
}

TEST(WorkspaceGcRepack, TheMirrorWithTheMostPacks) {
  GitWorld world;
  world.make_dev({{"a.txt", "a\n"}});
  gc_push_packs(world, "nine", 9);
  gc_push_packs(world, "twelve1", 12);
  gc_push_packs(world, "twelve2", 12);
  ASSERT_EQ(gc_pack_count(world.manager().mirror_path("twelve1")), 12u);
  // The first listed of the two with 12.
  std::string first;
  for (const auto& e : fs::directory_iterator(world.work())) {
    const std::string n = e.path().filename().string();
    if (first.empty() && (n == "twelve1.git" || n == "twelve2.git")) first = n.substr(0, n.size() - 4);
  }
  const std::string second = first == "twelve1" ? "twelve2" : "twelve1";
  // A commit unreferenced a minute before.
  const fs::path mirror = world.manager().mirror_path(first);
  write_text(world.dev() / "lost.txt", "lost\n");
  git_in(world.dev(), "add -A");
  git_in(world.dev(), "commit -q -m lost");
  const std::string lost = git_in(world.dev(), "rev-parse HEAD");
  git_in(world.dev(), "push -q -f " + q(mirror) + " HEAD:refs/heads/lost");
  git_in(mirror, "update-ref -d refs/heads/lost");
  // The extra push made a 13th pack and deleting the ref removed none, so this mirror now has more
  // packs than the other two, with 12 and 9.
  ASSERT_EQ(gc_pack_count(mirror), 13u);
  const std::uint64_t before = 13;
  const std::string tip = git_in(mirror, "rev-parse refs/heads/" + first);

  auto got = gc_repack(world.manager(), kRepackMinPacks);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, first);
  EXPECT_EQ(got->second, before);
  // The bound leaves room for a second pack, for instance one that holds objects no ref reaches.
  EXPECT_LT(gc_pack_count(mirror), 3u);
  // One call repacks one mirror; the next largest waits for another pass.
  EXPECT_EQ(gc_pack_count(world.manager().mirror_path(second)), 12u);
  // The commit has no ref left, but a recent object must survive the repack, since a push or job
  // under way may still need it.
  EXPECT_TRUE(sh("git -C " + q(mirror) + " cat-file -t " + lost) == "commit");
  EXPECT_EQ(git_in(mirror, "rev-parse refs/heads/" + first), tip);
  EXPECT_EQ(git_in(mirror, "rev-list --count refs/heads/" + first), git_in(world.dev(), "rev-list --count " + tip));
}

TEST(WorkspaceGcRepack, EightPacksOrABusyPoolDoNothing) {
  GitWorld world;
  world.make_dev({{"a.txt", "a\n"}});
  gc_push_packs(world, "eight", 8);
  EXPECT_FALSE(gc_repack(world.manager(), kRepackMinPacks));
  EXPECT_EQ(gc_pack_count(world.manager().mirror_path("eight")), 8u);
  // One more push takes the mirror to nine packs, the first count that qualifies, so in the block
  // below only the job's claim can stop the repack.
  gc_push_packs(world, "eight", 1);
  {
    auto job = try_claim_job(world.manager(), "eight");
    ASSERT_TRUE(job);
    EXPECT_FALSE(gc_repack(world.manager(), kRepackMinPacks));
    EXPECT_EQ(gc_pack_count(world.manager().mirror_path("eight")), 9u);
  }
  auto got = gc_repack(world.manager(), kRepackMinPacks);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::make_pair(std::string("eight"), std::uint64_t{9}));
}

}  // namespace
}  // namespace merovane::agent::workspace

namespace merovane::agent::workspace {
namespace {

// A pool's age is the newest time among its caches and its mirror, so renewing the mirror alone is
// enough to make it young. With 25 GiB free the pass is above the 20 GiB line, and as its only
// pool is skipped it stands down. Judging by the caches alone would treat a pool in daily use as
// three days idle.
TEST(WorkspaceGcPlan, AUsedPoolIsYoungThoughItsCachesAreOld) {
  GitWorld world;
  gc_make_pool(world.work(), {"a", 3 * 24 * kHour, {{"target", kGiB}}});
  // A build that wrote nothing new, after an apply or a job start that marked the pool.
  touch_pool(world.manager(), testing::named_pool("a"));
  auto candidates = pool_candidates(world.manager());
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_GT(candidates[0].newest, std::chrono::system_clock::now() - std::chrono::minutes(1));
  FakeDisk disk(world.work(), 25 * kGiB);
  GcOutcome got = gc_plan(world.manager(), 50 * kGiB, disk.measure(), FakeDisk::sizer());
  EXPECT_TRUE(got.stood_down);
  EXPECT_EQ(got.skipped_young, 1u);
  EXPECT_TRUE(fs::exists(world.work() / "a" / "target" / "blob"));
}

}  // namespace
}  // namespace merovane::agent::workspace
