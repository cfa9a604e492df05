// Pure rules of the serve module: peer check, capabilities, heartbeat, ownership, queued rows,
// fabric band, signal sender.
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/serve/dispatch.h"
#include "agent/serve/members_book.h"
#include "agent/serve/heartbeat.h"
#include "agent/serve/job_ownership.h"
#include "agent/serve/limits.h"
#include "agent/serve/loops.h"
#include "agent/serve/peer.h"
#include "agent/serve/queued_rows.h"
#include "agent/serve/serve.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;

/// These records are put whoever holds the id.
constexpr auto kAnyOwner = [](const JobOwner&) { return true; };
/// The job table's look at an id: no job of it.
constexpr auto kNoJob = []() { return std::shared_ptr<jobs::JobEntry>(); };

// A credential that could not be read is refused even though the daemon's uid is 0, so a missing
// uid never passes for root's. The uid alone decides; the second number, the pid, only shows up in
// peer_text, as a dash when it is not known. The sentences are compared whole, so a reworded
// refusal has to be changed here too.
TEST(PeerCheck, RefusalTexts) {
  EXPECT_EQ(peer_refusal(std::nullopt, 0), "the peer's credential could not be read - refused");
  EXPECT_EQ(peer_refusal(PeerCred{65534, 7}, 0), "peer uid 65534 is not this daemon's uid 0 - refused");
  EXPECT_EQ(peer_refusal(PeerCred{1000, 7}, 1000), std::nullopt);
  EXPECT_EQ(peer_text(PeerCred{1000, 4242}), "1000:4242");
  EXPECT_EQ(peer_text(PeerCred{1000, std::nullopt}), "1000:-");
}

TEST(Welcome, CapabilitiesFollowTheCensus) {
  // Without a census the compiler is reported as absent instead of being left out. The flag adds
  // fabric:1 between the census's own entries and the three fixed ones, and since vectors are
  // compared, the order is part of the rule.
  EXPECT_EQ(welcome_caps(std::nullopt, false),
            (std::vector<std::string>{"rustc:absent", "notes:1", "contract:1", "roster:1"}));
  host::Census census;
  census.caps = {"rustc:1.80.0", "cuda:12.4"};
  EXPECT_EQ(welcome_caps(census, true),
            (std::vector<std::string>{"rustc:1.80.0", "cuda:12.4", "fabric:1", "notes:1",
                                      "contract:1", "roster:1"}));
}

// A machine that may be claimed, used as the base the heartbeat tests vary. The idle time has a
// fraction so that 12.9 tells cutting (12) from rounding (13), and the single reason "r1" shows on
// which side of it other reasons are put.
presence::PresenceState idle_state() {
  presence::PresenceState p;
  p.sampled = true;
  p.verdict.claimable = true;
  p.verdict.kind = presence::PresenceKind::kAway;
  p.verdict.reasons = {"r1"};
  p.signals.input_idle_secs = 12.9;
  p.signals.power = presence::PowerSource::kMains;
  return p;
}

// The verdict stays claimable in every row, so a false claimable in the heartbeat can only come
// from the veto or from the table's own state.
TEST(Heartbeat, AdmissionReasonsAndClaimable) {
  struct Case {
    const char* name;
    bool veto, degraded, drain, restarting;
    ctl::Admission admission;
    bool claimable;
    std::vector<std::string> reasons;
  };
  const std::string v = "worker-local switch: off - set at this machine, and no client can lift "
                        "it: `merovaned resume` at the worker does";
  // The veto's text goes ahead of the presence reasons, the table's reasons go after them. In the
  // last row a drain is held as well, yet only the restarting reason is given: it takes the place
  // of the drain's, while admission still reads drain.
  const Case cases[] = {
      {"idle", false, false, false, false, ctl::Admission::open, true, {"r1"}},
      {"veto", true, false, false, false, ctl::Admission::paused, false, {v, "r1"}},
      {"degraded+drain", false, true, true, false, ctl::Admission::drain, false,
       {"r1", std::string(kDegradedReason), std::string(kDrainReason)}},
      {"restarting+drain", false, false, true, true, ctl::Admission::drain, false,
       {"r1", std::string(kRestartingReason)}},
  };
  for (const auto& c : cases) {
    jobs::JobTable table("/exe", "/j");
    table.degraded = c.degraded;
    if (c.drain) table.hold_drain(jobs::DrainHold{"a@h", 0, 0});
    table.restarting = c.restarting;
    auto p = idle_state();
    if (c.veto) p.veto = v;
    HeartbeatInputs in;
    // 18014398509481984 is 2^54, and times 1024 that is 2^64, which a 64-bit product would wrap to
    // 0 and so report a full disk. The expected value is UINT64_MAX: the conversion stops at the
    // top. The total shows the plain case, 2 KiB to 2048 bytes.
    in.disk_free_kib = 18014398509481984ull;  // one past what fits in bytes
    in.disk_total_kib = 2;
    in.load1 = 0.5;
    auto hb = build_heartbeat(7, table, p, in, 3);
    EXPECT_EQ(hb.seq, 7u) << c.name;
    EXPECT_EQ(hb.admission, c.admission) << c.name;
    EXPECT_EQ(hb.claimable, c.claimable) << c.name;
    EXPECT_EQ(hb.reasons, c.reasons) << c.name;
    EXPECT_EQ(hb.disk_free, UINT64_MAX) << c.name;
    EXPECT_EQ(hb.disk_total, 2048u) << c.name;
    EXPECT_EQ(hb.human_idle_secs, 12u) << c.name;
    // The word for the away verdict stays the same in the veto row: a veto changes admission,
    // claimable and the reasons, not the presence that is reported.
    EXPECT_EQ(hb.presence_reason, "absent") << c.name;
    EXPECT_TRUE(hb.on_ac) << c.name;
    EXPECT_EQ(hb.slots, 3u) << c.name;
  }
}

// Two separate limits work one after the other: build_heartbeat shortens each text, then
// fit_heartbeat drops whole rows if the message is still too large. The first case needs only the
// shortening, the second needs both, the third neither.
TEST(Heartbeat, StoredTextsAreCutAndRowsLeftOutUntilItFitsOneFrame) {
  struct Case {
    const char* name;
    std::size_t fabric, repos;  ///< rows of the inputs
    std::size_t name_bytes;     ///< of every fabric name, air id and repository name
    bool rows_left_out;
  };
  // In the first case each name is 600000 bytes and each reason ten times that, but four rows with
  // shortened texts fit one frame. In the second the 6000 rows are too many even with short texts.
  const Case cases[] = {
      {"a few rows with huge names", 2, 2, 600000, false},
      {"more rows than one frame holds", 3000, 3000, 256, true},
      {"a short list", 3, 1, 10, false},
  };
  for (const auto& c : cases) {
    jobs::JobTable table("/exe", "/j");
    HeartbeatInputs in;
    for (std::size_t i = 0; i < c.fabric; ++i) {
      ctl::FabricEntry e;
      e.name = std::string(c.name_bytes, 'n');
      e.air = std::string(c.name_bytes, 'a');
      e.reason = std::string(c.name_bytes * 10, 'r');
      in.fabric.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < c.repos; ++i) {
      ctl::RepoLoad r;
      r.ident = std::string(c.name_bytes, 'p');
      in.repos.push_back(std::move(r));
    }
    auto hb = build_heartbeat(1, table, idle_state(), std::move(in), 1);
    // The name and the air id share one limit, the reason has its own. They are checked before the
    // fitting, so a row that gets dropped later cannot hide a text left too long.
    for (const auto& e : hb.fabric) {
      EXPECT_LE(e.name.size(), kListedTextBytes) << c.name;
      EXPECT_LE(e.air.size(), kListedTextBytes) << c.name;
      EXPECT_LE(e.reason->size(), kEchoedTextBytes) << c.name;
    }
    // Works on the heartbeat in place and returns how many rows it took from each list. Kept and
    // dropped rows must add up to the input, so that a receiver's view of the list is never short
    // without the count saying so.
    const HeartbeatCut cut = fit_heartbeat(hb);
    EXPECT_EQ(cut.any(), c.rows_left_out) << c.name;
    EXPECT_EQ(hb.fabric.size() + cut.fabric_left_out, c.fabric) << c.name;
    EXPECT_EQ(hb.repos.size() + cut.repos_left_out, c.repos) << c.name;
    // Fabric entries go first: repositories are left out only once no entry is left.
    if (cut.repos_left_out > 0) {
      EXPECT_TRUE(hb.fabric.empty()) << c.name;
    }
    EXPECT_TRUE(fits_one_frame(ctl::Control(hb))) << c.name;
    if (cut.any()) {
      // As few as it takes: one row more would not have fitted.
      ctl::Heartbeat more = hb;
      // The row is added to the list that was trimmed last, since that is the one that could have
      // kept one more. All rows of a case carry equal texts, so a copy of the last row kept weighs
      // as much as the one dropped.
      if (cut.repos_left_out > 0) {
        more.repos.push_back(more.repos.back());
      } else {
        more.fabric.push_back(more.fabric.back());
      }
      EXPECT_FALSE(fits_one_frame(ctl::Control(more))) << c.name;
    }
  }
}

// Repository "a" has one running job and two waiting, "b" only a waiting one, so "b" shows that a
// repository is listed for its queue alone, with a running count of 0.
TEST(Heartbeat, RepositoryLoadFromTheRegistry) {
  ServeShared shared;
  shared.gauges = std::make_shared<HostGauges>();
  shared.registry = std::make_shared<ConnectionRegistry>();
  shared.registry->put_running("a", RunningEntry{"ja", std::nullopt, 123});
  shared.registry->put_waiting("w1", WaitingEntry{"a", "cargo", "c", 1, nullptr}, kAnyOwner, kNoJob);
  shared.registry->put_waiting("w2", WaitingEntry{"a", "cargo", "c", 2, nullptr}, kAnyOwner, kNoJob);
  shared.registry->put_waiting("w3", WaitingEntry{"b", "make", "c", 3, nullptr}, kAnyOwner, kNoJob);
  // The gauge holds the load in thousandths: 1500 is read back as 1.5.
  shared.gauges->load1 = 1500;
  auto in = heartbeat_inputs(*shared.registry, shared.fabric.get(), *shared.gauges);
  ASSERT_EQ(in.repos.size(), 2u);
  EXPECT_EQ(in.repos[0].ident, "a");
  EXPECT_EQ(in.repos[0].running, 1u);
  EXPECT_EQ(in.repos[0].queued, 2u);
  // The time is the running job's 123, not the 1 or 2 of the jobs waiting behind it.
  EXPECT_EQ(in.repos[0].since_ms, 123u);
  EXPECT_EQ(in.repos[1].ident, "b");
  EXPECT_EQ(in.repos[1].running, 0u);
  EXPECT_EQ(in.repos[1].queued, 1u);
  EXPECT_DOUBLE_EQ(in.load1, 1.5);

  // The same registry seen job by job. The rows of "a" count up from 1 and name "ja", the job that
  // holds the repository; "b" has nothing running, so its row names no job ahead.
  auto rows = queued_rows(*shared.registry);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].job_id, "w1");
  EXPECT_EQ(rows[0].position, 1u);
  EXPECT_EQ(rows[0].ahead_job_id, "ja");
  EXPECT_EQ(rows[1].job_id, "w2");
  EXPECT_EQ(rows[1].position, 2u);
  EXPECT_EQ(rows[2].repo, "b");
  EXPECT_EQ(rows[2].ahead_job_id, std::nullopt);
}

TEST(Heartbeat, QueuedRowsNameMembersByMember) {
  // A member's jobs, whatever their hellos claimed, are named by member: the job ahead and the
  // queued one. An owner's client that reads like a member is marked as a client.
  ConnectionRegistry registry;
  registry.put_running("a", RunningEntry{"alices", std::nullopt, 1, "alice"});
  // The hello's name and the member are set to disagree on purpose: the client text claims the
  // owner's box while the owner record says bob. The row has to follow the record.
  WaitingEntry bobs{"a", "cargo", "owner@box", 2, nullptr, 1};
  bobs.owner = JobOwner{"owner@box", std::nullopt, "bob"};
  registry.put_waiting("bobs", std::move(bobs), kAnyOwner, kNoJob);
  WaitingEntry owners{"a", "cargo", "Member bob", 3, nullptr, 2};
  // The reverse case: a client without a member whose id reads like one. The "client " prefix is
  // what keeps "Member bob" from being taken for the member bob.
  owners.owner = JobOwner{"Member bob", std::nullopt, std::nullopt};
  registry.put_waiting("owners", std::move(owners), kAnyOwner, kNoJob);
  auto rows = queued_rows(registry);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].client, "member bob");
  EXPECT_EQ(rows[0].ahead_member, "alice");
  EXPECT_EQ(rows[1].client, "client Member bob");
  // Still alice and not bob, although bob's job waits in front of this one: the job ahead is the
  // running one, whatever the place in the queue.
  EXPECT_EQ(rows[1].ahead_member, "alice");
}

TEST(Heartbeat, JobsQueuedInOneMillisecondKeepTheOrderTheyCameIn) {
  ConnectionRegistry registry;
  // Named against their order, so that the map's own order cannot pass for it.
  registry.put_waiting("z-first", WaitingEntry{"a", "cargo", "c", 7, nullptr, 11}, kAnyOwner, kNoJob);
  // All three share the time 7, so the last number, 11, 12, 13, has to settle the order. Sorting
  // by id would give a-second, m-third, z-first instead.
  registry.put_waiting("a-second", WaitingEntry{"a", "cargo", "c", 7, nullptr, 12}, kAnyOwner, kNoJob);
  registry.put_waiting("m-third", WaitingEntry{"a", "cargo", "c", 7, nullptr, 13}, kAnyOwner, kNoJob);
  auto rows = queued_rows(registry);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].job_id, "z-first");
  EXPECT_EQ(rows[0].position, 1u);
  EXPECT_EQ(rows[1].job_id, "a-second");
  EXPECT_EQ(rows[1].position, 2u);
  EXPECT_EQ(rows[2].job_id, "m-third");
  EXPECT_EQ(rows[2].position, 3u);
}

// Each row gives a job's recorded owner and a peer, and whether that peer may act on the job. A
// member on the job is compared first and settles it: "other member" is refused although the air
// ids are equal. Only a job without a member can be reached by air id or by host, and by host only
// for a peer that is neither gated nor has a member.
TEST(Ownership, MayTouchJob) {
  struct Case {
    const char* name;
    std::string job_client;
    std::optional<std::string> job_air, job_member;
    Peer peer;
    // The member to whom the book assigns the job's air id. It lets a member reach a job that
    // recorded no member: in "air owned by peer's member" the ids air1 and air2 differ, yet air1
    // is booked to m and the peer is m.
    std::optional<std::string> member_of_job_air;
    bool allowed;
  };
  const Case cases[] = {
      {"same member", "a@x", "air1", "m", {"b@y", "air2", "m"}, std::nullopt, true},
      {"other member", "a@x", "air1", "m", {"b@y", "air1", "n"}, std::nullopt, false},
      {"same air", "a@x", "air1", std::nullopt, {"b@y", "air1", std::nullopt}, std::nullopt, true},
      {"air owned by peer's member", "a@x", "air1", std::nullopt, {"b@y", "air2", "m"}, "m", true},
      {"other air", "a@x", "air1", std::nullopt, {"b@y", "air2", std::nullopt}, std::nullopt, false},
      {"same host", "a@x", std::nullopt, std::nullopt, {"b@x", std::nullopt, std::nullopt}, std::nullopt, true},
      {"other host", "a@x", std::nullopt, std::nullopt, {"b@y", std::nullopt, std::nullopt}, std::nullopt, false},
      {"no host", "a", std::nullopt, std::nullopt, {"b@y", std::nullopt, std::nullopt}, std::nullopt, true},
      // Behind the gate the member alone decides: the hello's names are claims.
      {"gated, own member", "a@x", std::nullopt, "m", {"b@y", std::nullopt, "m", true}, std::nullopt, true},
      {"gated, air booked to it", "a@x", "air1", std::nullopt, {"b@y", std::nullopt, "m", true}, "m", true},
      {"gated, same host claimed", "a@x", std::nullopt, std::nullopt, {"b@x", std::nullopt, "m", true}, std::nullopt, false},
      {"gated, same air claimed", "a@x", "air1", std::nullopt, {"b@x", "air1", "m", true}, std::nullopt, false},
      {"gated, other member", "a@x", "air1", "n", {"b@x", "air1", "m", true}, "n", false},
      {"gated without member", "a", std::nullopt, std::nullopt, {"b", std::nullopt, std::nullopt, true}, std::nullopt, false},
      // A member's job is the member's alone: the owner's client reaches it by no claim of host,
      // bare id or air id, nor does a member's job become the owner's when the book forgets it.
      {"owner, member's bare id", "ci-runner", std::nullopt, "m", {"owner@box", std::nullopt, std::nullopt}, std::nullopt, false},
      {"owner, member claimed its host", "alice@box", std::nullopt, "m", {"owner@box", std::nullopt, std::nullopt}, std::nullopt, false},
      {"owner, member claimed its air", "owner@box", "air1", "m", {"owner@box", "air1", std::nullopt}, std::nullopt, false},
      {"owner without host", "alice@box", std::nullopt, "m", {"owner", std::nullopt, std::nullopt}, std::nullopt, false},
      // And the other way: a member named by the book reaches no job of the owner's by host.
      {"booked member, owner's host", "owner@box", std::nullopt, std::nullopt, {"m@box", "air2", "m"}, std::nullopt, false},
      {"booked member, bare owner id", "owner", std::nullopt, std::nullopt, {"m@box", "air2", "m"}, std::nullopt, false},
  };
  // Pairs of rows mark where the gate matters. "no host" lets an ungated peer reach a job whose
  // client id has no host to compare, while "gated without member" refuses a job with the same
  // bare id.
  for (const auto& c : cases) {
    EXPECT_EQ(may_touch_job(c.job_client, c.job_air, c.job_member, c.peer, c.member_of_job_air),
              c.allowed)
        << c.name;
  }
}

// None means the stop is allowed. The gate is looked at before the host, which is why the gated
// peer without a host is told "gate member" and not "not worker-local".
TEST(Ownership, StopAllIsWorkerLocal) {
  struct Case {
    const char* name;
    Peer peer;
    std::optional<std::string_view> why;
  };
  // The host is everything after the first @ and must equal the box's name as a whole:
  // "cli@box@box" has the host "box@box", and "bo" is only a part of "box".
  const Case cases[] = {
      {"this box", {"cli@box", std::nullopt, std::nullopt}, std::nullopt},
      {"another box", {"cli@other", std::nullopt, std::nullopt}, "not worker-local"},
      {"no host", {"cli", std::nullopt, std::nullopt}, "not worker-local"},
      {"host after the first @", {"cli@box@box", std::nullopt, std::nullopt}, "not worker-local"},
      {"a prefix of the box", {"cli@bo", std::nullopt, std::nullopt}, "not worker-local"},
      // Behind the gate the client id is a claim: naming this box is not enough.
      {"gated, this box claimed", {"cli@box", std::nullopt, "m", true}, "gate member"},
      {"gated, no host", {"cli", std::nullopt, "m", true}, "gate member"},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_all_refusal(c.peer, "box"), c.why) << c.name;
}

// The variable's text comes first, then a band derived from the home when the last argument is
// true, and otherwise the configured band.
TEST(FabricBand, FromTheVariableTheHomeOrTheConfiguration) {
  core::paths::Paths p{"/srv/m", "/srv/m/state", "/srv/m/logs", "/srv/m/run"};
  using Band = std::pair<std::uint16_t, std::uint16_t>;
  EXPECT_EQ(resolve_fabric_band(p, 47100, 47131, "5000-5010", true), Band(5000, 5010));
  // Blanks around the numbers and a leading plus are accepted.
  EXPECT_EQ(resolve_fabric_band(p, 47100, 47131, " 5000 - +5010 ", false), Band(5000, 5010));
  // A text that is no band is dropped whole and the configured band is used: reversed, empty in
  // width, one number only, no first number, and an end above 65535, which would not fit a 16-bit
  // port.
  for (const char* bad : {"5010-5000", "5000-5000", "5000", "-5000", "5000-70000"}) {
    EXPECT_EQ(resolve_fabric_band(p, 47100, 47131, std::string(bad), false), Band(47100, 47131)) << bad;
  }
  auto home = resolve_fabric_band(p, 47100, 47131, std::nullopt, true);
  // The bands of homes are steps of 32 ports above 47200. 768 / 32 gives 24 of them, the last from
  // 47936 to 47967, so none overlaps the configured 47100 to 47131. Two homes may still share a
  // step, as there are only 24.
  EXPECT_GE(home.first, 47200);
  EXPECT_LT(home.first, 47200 + 768);
  EXPECT_EQ((home.first - 47200) % 32, 0);
  EXPECT_EQ(home.second, home.first + 31);
}

// The pair is the sender's pid and uid. Pid 1 is recognised first and described as a system stop;
// for other pids a uid of 0 is written as root.
TEST(SigtermDrain, SenderTextAndGrace) {
  EXPECT_EQ(signal_sender_text(std::nullopt), "unknown sender");
  EXPECT_EQ(signal_sender_text(std::pair<std::int64_t, std::uint32_t>(1, 0)),
            "init (pid 1): a stop or shutdown of the system");
  EXPECT_EQ(signal_sender_text(std::pair<std::int64_t, std::uint32_t>(42, 1000)), "pid 42 uid 1000");
  EXPECT_EQ(signal_sender_text(std::pair<std::int64_t, std::uint32_t>(42, 0)), "pid 42 as root");
  // The whole text has to be a number, so "5s" is not read as 5 but falls back to 110 like an
  // empty or negative one. "0" is a valid setting and must not be mistaken for an unset variable.
  for (auto [text, want] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"+5", 5}, {"0", 0}, {"5s", 110}, {"", 110}, {"-1", 110}}) {
    ::setenv("MEROVANE_EXIT_GRACE_S", text, 1);
    EXPECT_EQ(exit_grace_s(), want) << text;
  }
  ::unsetenv("MEROVANE_EXIT_GRACE_S");
  EXPECT_EQ(exit_grace_s(), 110u);
}

TEST(Ownership, PeerAfterHello) {
  // The book lists the air ids of each member: alice has two, so the lookup has to search beyond a
  // member's first id, as the peer with "bbbbbbbb" shows.
  core::roster::Book book{{{"alice", {"aaaaaaaa", "bbbbbbbb"}}, {"bob", {"cccccccc"}}}};
  Peer plain = peer_after_hello("c@x", "bbbbbbbb", std::nullopt, false, book);
  EXPECT_EQ(plain.member, "alice");
  EXPECT_EQ(plain.air_id, "bbbbbbbb");
  EXPECT_FALSE(plain.gated);
  // Outside the gate an air id the book does not know is kept, because a job can still be matched
  // by it; it just brings no member.
  Peer unbooked = peer_after_hello("c@x", "dddddddd", std::nullopt, false, book);
  EXPECT_EQ(unbooked.member, std::nullopt);
  EXPECT_EQ(unbooked.air_id, "dddddddd");
  EXPECT_EQ(peer_after_hello("c@x", std::nullopt, std::nullopt, false, book).member, std::nullopt);
  // The preface's member wins over the book; only an air id booked to it is kept.
  Peer own = peer_after_hello("c@x", "aaaaaaaa", "alice", true, book);
  EXPECT_EQ(own.member, "alice");
  EXPECT_EQ(own.air_id, "aaaaaaaa");
  EXPECT_TRUE(own.gated);
  // A gated alice names bob's air id. She stays alice, and the id is dropped instead of making her
  // bob or giving her reach over jobs recorded under it. The client id is kept, and requester()
  // still returns it.
  Peer claim = peer_after_hello("c@x", "cccccccc", "alice", true, book);
  EXPECT_EQ(claim.member, "alice");
  EXPECT_EQ(claim.air_id, std::nullopt);
  EXPECT_EQ(claim.requester(), "c@x");
  // Behind the gate the book is not asked who owns the id: "aaaaaaaa" is alice's, but a connection
  // that came without a member does not become alice by naming it.
  Peer nameless = peer_after_hello("c@x", "aaaaaaaa", std::nullopt, true, book);
  EXPECT_EQ(nameless.member, std::nullopt);
  EXPECT_EQ(nameless.air_id, std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::serve
