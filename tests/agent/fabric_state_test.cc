// The fabric table and fabric.json: port assignment across offers, clients, releases, bands and
// restarts as a table of cases; the file's exact bytes and its lenient reading; check_offered;
// refusals that leave the table and the file as they were.
#include "agent/fabric/fabric_state.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/fs/held_dir.h"

#include "core/text/clip.h"

#include "tests/support/temp_dir.h"

namespace merovane::agent::fabric {
namespace {

namespace mt = merovane::testing;
namespace fs = std::filesystem;
using Band = std::pair<std::uint16_t, std::uint16_t>;
using S = FabricLinkState;

// Omitting the probe means a tcp one. The last member is false for every service these tests
// build, so they differ only in name and probe.
FabricService svc(std::string name, FabricProbe probe = FabricProbe::tcp()) {
  return FabricService{std::move(name), std::move(probe), false};
}

/// One step of a case: an offer (expecting ports or a refusal), a release, or a restart.
struct Step {
  // Decides which of the other fields the case loop reads: an offer uses air, names and either
  // ports or refusal, a release only air and names, a restart none of them.
  enum Kind { offer, release, restart } kind = offer;
  std::string air;
  std::vector<std::string> names;
  std::vector<std::uint16_t> ports;    ///< an offer's expected ports
  std::optional<std::string> refusal;  ///< an offer's expected refusal instead
};

Step offer(std::string air, std::vector<std::string> names, std::vector<std::uint16_t> ports) {
  return Step{Step::offer, std::move(air), std::move(names), std::move(ports), std::nullopt};
}
// The ports stay empty here; it is the presence of a refusal text that sends the case loop into
// its failure branch.
Step refused(std::string air, std::vector<std::string> names, std::string why) {
  return Step{Step::offer, std::move(air), std::move(names), {}, std::move(why)};
}
Step release(std::string air, std::vector<std::string> names) {
  return Step{Step::release, std::move(air), std::move(names), {}, std::nullopt};
}
Step restart() { return Step{Step::restart, {}, {}, {}, std::nullopt}; }

struct AssignCase {
  std::string what;
  // Both ends belong to the band: {47100, 47131} holds 32 ports, {47100, 47100} holds one, and a
  // pair with the larger number first holds none.
  Band band;
  // With nullopt no file is created at all, which differs from an empty or unreadable one;
  // restore() is called either way.
  std::optional<std::string> file;  ///< fabric.json before the first step
  std::vector<Step> steps;
  /// (air, service, port) of the file after the last step, in order.
  std::vector<std::tuple<std::string, std::string, std::uint16_t>> final_file;
};

// Leaves since_ts out, so a case need not state a timestamp. The file's own order is kept, which
// lets a case also pin where a new line lands.
std::vector<std::tuple<std::string, std::string, std::uint16_t>> triples(const FabricFile& f) {
  std::vector<std::tuple<std::string, std::string, std::uint16_t>> out;
  for (const auto& a : f.assignments) out.emplace_back(a.air_id, a.service, a.port);
  return out;
}

// Each case replays its steps against one table and one file, then compares the file alone. The
// steps check what the caller is told; the final read checks what reached the disk.
TEST(FabricAssign, PortsAcrossOffersClientsReleasesBandsAndRestarts) {
  const Band def{47100, 47131};
  // The expected files are in the order lines were added, not in port order. In the release case
  // aa holds 47100 and 47101, gives back 47100, and bb's pg takes it; bb's line still comes after
  // aa's redis on 47101. In the part-way case x could have had 47101 but nothing was left for y,
  // and the later offer of x alone getting 47101 shows the refused one did not keep it.
  const std::vector<AssignCase> cases = {
      {"first offer, default band, no file", def, std::nullopt,
       {offer("aa", {"pg", "redis"}, {47100, 47101})},
       {{"aa", "pg", 47100}, {"aa", "redis", 47101}}},
      {"the same offer again gets the same ports", def, std::nullopt,
       {offer("aa", {"pg", "redis"}, {47100, 47101}), offer("aa", {"redis", "pg"}, {47101, 47100})},
       {{"aa", "pg", 47100}, {"aa", "redis", 47101}}},
      {"ports are unique across clients", def, std::nullopt,
       {offer("aa", {"pg", "redis"}, {47100, 47101}), offer("bb", {"pg"}, {47102})},
       {{"aa", "pg", 47100}, {"aa", "redis", 47101}, {"bb", "pg", 47102}}},
      {"a released port is the lowest free one again", def, std::nullopt,
       {offer("aa", {"pg", "redis"}, {47100, 47101}), release("aa", {"pg"}),
        offer("bb", {"pg"}, {47100})},
       {{"aa", "redis", 47101}, {"bb", "pg", 47100}}},
      {"a band of one port already held", {47100, 47100}, std::nullopt,
       {offer("aa", {"pg"}, {47100}),
        refused("bb", {"pg"}, "band exhausted: 1 slots all assigned (47100..=47100)")},
       {{"aa", "pg", 47100}}},
      {"an inverted band has no port", {47131, 47100}, std::nullopt,
       {refused("aa", {"pg"}, "band exhausted: 0 slots all assigned (47131..=47100)")},
       {}},
      {"an assignment outside a changed band keeps its port", {48000, 48010},
       R"({"schema":1,"assignments":[{"air_id":"aa","service":"pg","port":47105,"since_ts":5}]})",
       {offer("aa", {"pg", "redis"}, {47105, 48000})},
       {{"aa", "pg", 47105}, {"aa", "redis", 48000}}},
      {"a repeated pair: the first line wins, on restore and on offer", def,
       R"({"schema":1,"assignments":[["aa","pg",47110,1],["aa","pg",47111,2]]})",
       {offer("aa", {"pg"}, {47110}), offer("bb", {"pg"}, {47100})},
       {{"aa", "pg", 47110}, {"aa", "pg", 47111}, {"bb", "pg", 47100}}},
      {"a bad port reads as an empty file, replaced by the next assignment", def,
       R"({"schema":1,"assignments":[{"air_id":"aa","service":"pg","port":70000,"since_ts":1}]})",
       {offer("bb", {"web"}, {47100})},
       {{"bb", "web", 47100}}},
      {"an offer failing part way takes nothing", {47100, 47101}, std::nullopt,
       {offer("aa", {"pg"}, {47100}),
        refused("bb", {"x", "y"}, "band exhausted: 2 slots all assigned (47100..=47101)"),
        offer("bb", {"x"}, {47101})},
       {{"aa", "pg", 47100}, {"bb", "x", 47101}}},
      {"ports survive a restart", def, std::nullopt,
       {offer("aa", {"pg"}, {47100}), offer("bb", {"pg"}, {47101}), restart(),
        offer("bb", {"pg"}, {47101}), offer("cc", {"pg"}, {47102})},
       {{"aa", "pg", 47100}, {"bb", "pg", 47101}, {"cc", "pg", 47102}}},
      {"releasing names never offered changes nothing", def, std::nullopt,
       {offer("aa", {"pg"}, {47100}), release("aa", {"nope"}), release("zz", {"pg"})},
       {{"aa", "pg", 47100}}},
  };
  for (const AssignCase& c : cases) {
    mt::TempDir dir;
    const auto path = dir / "fabric.json";
    // Has to come before the state is restored, since restore() is what brings these lines into
    // the table.
    if (c.file) mt::write_text(path, *c.file);
    // Held by pointer so that a restart step can put a new object in its place on the same path
    // and band.
    auto state = std::make_unique<FabricState>(path, c.band, ProbeLimits{});
    state->restore();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      std::vector<FabricService> services;
      for (const auto& n : st.names) services.push_back(svc(n));
      switch (st.kind) {
        case Step::offer: {
          // Taken before the call so that a refusal can be compared with the whole table: probe
          // states and reasons must be as untouched as the ports.
          auto before = state->entries();
          auto got = state->assign(st.air, services);
          if (st.refusal) {
            // An unexpected outcome ends the whole test, not just this case, because later steps
            // build on the slots this one should have left.
            ASSERT_FALSE(got) << c.what << " step " << i;
            EXPECT_EQ(got.error(), *st.refusal) << c.what;
            EXPECT_EQ(state->entries(), before) << c.what << ": a refusal changes no slot";
          } else {
            ASSERT_TRUE(got) << c.what << " step " << i << ": " << got.error();
            std::vector<std::uint16_t> ports;
            for (const auto& e : *got) ports.push_back(e.port);
            EXPECT_EQ(ports, st.ports) << c.what << " step " << i;
            // Entries answer the offer position by position. Offering redis before pg the second
            // time must give 47101, 47100, not the ports in rising order.
            for (std::size_t k = 0; k < got->size(); ++k) {
              EXPECT_EQ((*got)[k].name, st.names[k]);
              EXPECT_EQ((*got)[k].air, st.air);
            }
          }
          break;
        }
        case Step::release: state->release(st.air, st.names); break;
        case Step::restart:
          // Nothing is handed over from the old object: the new one learns the held ports from the
          // file through restore(), so a port that was never saved would be given out again here.
          state = std::make_unique<FabricState>(path, c.band, ProbeLimits{});
          state->restore();
          break;
      }
    }
    // Read from disk instead of asking the table, so a change made only in memory fails the case.
    EXPECT_EQ(triples(read_assignments(path)), c.final_file) << c.what;
  }
}

// A client may offer the same services again at any time. Doing so must not reset what the probes
// have found, or the services would look unknown until the next probe.
TEST(FabricAssign, ARepeatedOfferKeepsProbeStatesAndWritesNothing) {
  mt::TempDir dir;
  const auto path = dir / "fabric.json";
  FabricState state(path, {47100, 47131}, ProbeLimits{});
  ASSERT_TRUE(state.assign("aa", {svc("pg"), svc("redis")}));
  // Only pg is marked, and a slot that is not forwarded is not handed out for probing even when
  // forced. That is why exactly one probe is due below, with redis left out.
  state.mark_forwarded("aa", {"pg"});
  auto due = state.take_due(true, 1000, {});
  ASSERT_EQ(due.size(), 1u);
  // The outcome carries its own time. The probe was taken at 1000 and recorded at 5000, and
  // last_ok_ms must show the latter.
  state.record(due[0], ProbeOutcome{true, "", 42}, 5000);
  // A directory in the temporary file's place: any write would now fail the offer.
  fs::create_directory(dir / "fabric.json.tmp");
  // The pairs are the ones already held and only pg's probe differs. A line in the file has no
  // place for the probe, so this change leaves nothing to save.
  auto again = state.assign("aa", {svc("pg", FabricProbe::postgres()), svc("redis")});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[0].state, S::up);
  EXPECT_EQ((*again)[0].last_ok_ms, 5000u);
  EXPECT_EQ((*again)[0].rtt_us, 42u);
  // The offer replaced the probe kind and kept the forward.
  auto next = state.take_due(true, 6000, {});
  // Still one: redis was never forwarded, and the repeated offer must neither mark it nor unmark
  // pg.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].probe, FabricProbe::postgres());
}

/// While it lives every open of this process fails with EMFILE: the lowest free descriptor
/// becomes the limit. The file stays readable once it is gone.
class FabricNoFreeDescriptor {
 public:
  // dup() returns the lowest free number and closing it frees that number again. The soft limit is
  // one above the highest number allowed, so with 0 to 2 open the probe gives 3, and a limit of 3
  // forbids opening 3. Descriptor 0 must be open for this to work.
  FabricNoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &kept_);
    const int lowest = ::dup(0);
    ::close(lowest);
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again without privileges.
    rlimit tight = kept_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // Has to run before the test reads or writes a file again, so the object is kept in a block
  // around the one call under test.
  ~FabricNoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &kept_); }

 private:
  rlimit kept_{};
};

// If the table kept a slot whose save failed, the client would be refused while the port stayed
// taken; if a port were given out without being saved, a restart could give it to someone else.
TEST(FabricAssign, AFailedSaveRefusesTheOfferAndNoPortIsGivenTwiceAlsoAfterARestart) {
  mt::TempDir dir;
  const auto path = dir / "fabric.json";
  auto state = std::make_unique<FabricState>(path, Band{47100, 47131}, ProbeLimits{});
  ASSERT_TRUE(state->assign("aa", {svc("pg")}));
  // The second round starts from a table restored after the first refusal, so anything the failed
  // save left behind, in the table or on disk, would show up there.
  for (int round = 0; round < 2; ++round) {
    // Declared outside the block so that the result outlives the lowered limit and the checks run
    // with descriptors available again.
    tl::expected<std::vector<FabricEntry>, std::string> got;
    {
      FabricNoFreeDescriptor no_file;
      got = state->assign("bb", {svc("pg")});
    }
    ASSERT_FALSE(got);
    // Only the beginning and the end are compared, because the temporary file's name goes on after
    // ".tmp." with a part the test does not fix.
    EXPECT_TRUE(got.error().starts_with("cannot save " + path.string() + ": open " +
                                        path.string() + ".tmp."))
        << got.error();
    EXPECT_TRUE(got.error().ends_with(": Too many open files")) << got.error();
    // The one slot is aa's; the refused offer added none for bb.
    EXPECT_EQ(state->entries().size(), 1u);
    state = std::make_unique<FabricState>(path, Band{47100, 47131}, ProbeLimits{});
    state->restore();
  }
  auto b = state->assign("bb", {svc("pg")});
  ASSERT_TRUE(b);
  // 47100 is aa's, so 47101 is the lowest free port. Two refused attempts at it must not have used
  // it up.
  EXPECT_EQ((*b)[0].port, 47101);
  EXPECT_EQ(triples(read_assignments(path)),
            (std::vector<std::tuple<std::string, std::string, std::uint16_t>>{
                {"aa", "pg", 47100}, {"bb", "pg", 47101}}));
}

// The file can vanish while the table is live. A port counts as free only if neither of the two
// holds it.
TEST(FabricAssign, APortTheTableHoldsIsNotFreeWhenTheFileLostIt) {
  mt::TempDir dir;
  const auto path = dir / "fabric.json";
  FabricState state(path, {47100, 47131}, ProbeLimits{});
  ASSERT_TRUE(state.assign("aa", {svc("pg")}));
  // From here the table still holds 47100 for aa while the file lists nothing.
  fs::remove(path);
  auto b = state.assign("bb", {svc("pg")});
  ASSERT_TRUE(b);
  // Looking at the file alone would give 47100 a second time, to another client.
  EXPECT_EQ((*b)[0].port, 47101);
  // The slot's pair gets its port back, and its line returns to the file.
  auto a = state.assign("aa", {svc("pg")});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0].port, 47100);
  // bb comes first because the file was gone when its line was written; aa's line was added
  // afterwards, by its repeated offer.
  EXPECT_EQ(triples(read_assignments(path)),
            (std::vector<std::tuple<std::string, std::string, std::uint16_t>>{
                {"bb", "pg", 47101}, {"aa", "pg", 47100}}));
}

// Writes must follow the directory that was held at the start, not whatever its path leads to
// later. Otherwise a link put at that path would redirect them into another directory.
TEST(FabricAssign, TheFileStaysInTheStateFolderHeldWhenALinkTakesItsName) {
  mt::TempDir dir;
  const fs::path state = dir / "state";
  const fs::path users = dir / "users";
  fs::create_directories(users);
  // The test creates only `users`; making `state` is left to hold_dir, and the rename further down
  // needs it to exist.
  auto held = core::fs::hold_dir(state);
  ASSERT_TRUE(held.has_value());
  // The extra argument ties the table to the held directory. The path is still given, but after
  // the rename it leads elsewhere.
  FabricState fabric(state / "fabric.json", {47100, 47131}, ProbeLimits{}, *held);
  ASSERT_TRUE(fabric.assign("aa", {svc("pg")}));
  // Renamed away while served, a link to the user's directory left in its place.
  fs::rename(state, dir / "moved");
  fs::create_directory_symlink(users, state);
  ASSERT_TRUE(fabric.assign("bb", {svc("pg")}));
  EXPECT_TRUE(fs::is_empty(users));
  // Both lines are in the renamed directory: aa's from before the move, and bb's written after it,
  // when the old path already led to `users`.
  EXPECT_EQ(triples(read_assignments(dir / "moved" / "fabric.json")),
            (std::vector<std::tuple<std::string, std::string, std::uint16_t>>{
                {"aa", "pg", 47100}, {"bb", "pg", 47101}}));
}

// The path ends up in the text of an HTTP request, where a line break would end the request line
// and start a header of its own.
TEST(FabricAssign, AnHttpPathWithAControlCharacterIsRefusedNamingTheService) {
  mt::TempDir dir;
  FabricState state(dir / "fabric.json", {47100, 47131}, ProbeLimits{});
  // The third path is built with an explicit length of 4, since a plain literal would end at the
  // zero byte and leave "/a", which is an acceptable path. The last one covers DEL, which lies
  // outside the range below the space.
  const std::vector<std::string> bad_paths = {"/x\r\nX-Injected: 1", "/a\nb",
                                             std::string("/a\0b", 4), "/\x7f"};
  for (const std::string& bad : bad_paths) {
    // The valid pg comes first on purpose: the refusal of web must leave no slot for pg either,
    // which the empty table after the loop confirms.
    auto got = state.assign("aa", {svc("pg"), svc("web", FabricProbe::http(bad))});
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().find("service 'web' has an http probe path"), std::string::npos)
        << got.error();
  }
  EXPECT_TRUE(state.entries().empty());
  EXPECT_FALSE(fs::exists(dir / "fabric.json"));
  // A query string is fine, so the check is about control characters and not about punctuation.
  EXPECT_TRUE(state.assign("aa", {svc("web", FabricProbe::http("/health?x=1"))}));
}

TEST(FabricAssign, AServiceNamePastTheLimitIsRefusedNamingItAndNothingIsSaved) {
  mt::TempDir dir;
  FabricState state(dir / "fabric.json", {47100, 47131}, ProbeLimits{});
  // The limit itself is allowed: 256 bytes pass and 257 are refused, as the last two offers check.
  const std::string at_limit(kMaxServiceNameBytes, 'n');
  const std::string huge(600000, 'x');
  auto got = state.assign("aa", {svc("pg"), svc(huge)});
  ASSERT_FALSE(got);
  // Searching backwards from position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(got.error().rfind("service name 'xxx", 0), 0u) << got.error().substr(0, 80);
  EXPECT_NE(got.error().find("bytes cut]' holds 600000 bytes, more than the 256 this worker "
                             "takes - send a shorter one"),
            std::string::npos)
      << got.error();
  // The message quotes the name cut short. Without that a 600000-byte name would come back to the
  // client in full inside its own refusal.
  EXPECT_LT(got.error().size(), 512u);
  EXPECT_TRUE(state.entries().empty());
  EXPECT_FALSE(fs::exists(dir / "fabric.json"));
  EXPECT_FALSE(state.assign("aa", {svc(at_limit + "x")}));
  EXPECT_TRUE(state.assign("aa", {svc(at_limit)}));
}

// After a restart the ports are known but the forwards are not, so a restored slot stays unknown,
// with a reason, until its client offers and forwards it again.
TEST(FabricRestore, SlotsWaitForTheirClientWithTheRestartReason) {
  mt::TempDir dir;
  const auto path = dir / "fabric.json";
  // Three lines but two slots: aa's pg appears twice, and the first line's 47100 wins over 47109.
  mt::write_text(path, R"({"schema":1,"assignments":[["aa","pg",47100,1],["aa","pg",47109,1],)"
                       R"(["bb","web",47101,2]]})");
  FabricState state(path, {47100, 47131}, ProbeLimits{});
  state.restore();
  auto entries = state.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.state, S::unknown);
    EXPECT_EQ(e.reason, std::optional<std::string>(std::string(kRestartedReason)));
  }
  EXPECT_EQ(entries[0].port, 47100);
  // Nothing is probed before the client's fabric_up, even forced.
  EXPECT_TRUE(state.take_due(true, 1, {}).empty());
  // The re-offer brings the probe kind back and keeps the restart reason.
  auto back = state.assign("aa", {svc("pg", FabricProbe::postgres())});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].reason, std::optional<std::string>(std::string(kRestartedReason)));
  state.mark_forwarded("aa", {"pg"});
  // Not forced this time: a forwarded slot with no probe since the restart is due at once.
  auto due = state.take_due(false, 1, {});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].probe, FabricProbe::postgres());
}

TEST(FabricCheckOffered, AJobIsServedOnlyByItsOwnClientsSlots) {
  mt::TempDir dir;
  FabricState state(dir / "fabric.json", {47100, 47131}, ProbeLimits{});
  ASSERT_TRUE(state.assign("aa", {svc("pg")}));
  ASSERT_TRUE(state.assign("bb", {svc("pg"), svc("redis")}));
  state.mark_forwarded("aa", {"pg"});
  state.mark_forwarded("bb", {"pg", "redis"});
  // Forces a probe of one client's service and records the given outcome, all at time 10. It does
  // nothing for a slot that has not been forwarded, so both mark_forwarded calls must come first.
  auto mark = [&](const std::string& air, const std::string& name, bool ok,
                  std::string reason = "") {
    // The filter names the client as well as the service, because both clients offer a pg and only
    // one of them is meant.
    for (auto& d : state.take_due(true, 10, ProbeFilter{std::vector<std::string>{name}, air})) {
      state.record(d, ProbeOutcome{ok, reason, 1}, 10);
    }
  };
  mark("aa", "pg", false, "connect: Connection refused");
  mark("bb", "pg", true);
  using Lost = std::optional<std::pair<std::string, std::string>>;
  struct Row {
    std::string what;
    std::vector<std::string> names;
    std::optional<std::string> air;
    Lost lost;
  };
  // In the mysql row pg passes on bb's slot although aa's is down, so the answer names mysql. bb's
  // redis was forwarded but never marked, so it has no reason to report and its state stands in
  // for one.
  const std::vector<Row> rows = {
      {"A's job while only B's pg is up", {"pg"}, "aa", Lost{{"pg", "connect: Connection refused"}}},
      {"B's job", {"pg"}, "bb", std::nullopt},
      {"a job without an air id: any client's up slot", {"pg"}, std::nullopt, std::nullopt},
      {"a name never offered", {"pg", "mysql"}, std::nullopt,
       Lost{{"mysql", "not offered on this worker"}}},
      {"a name offered only by another client", {"redis"}, "aa",
       Lost{{"redis", "not offered on this worker"}}},
      {"a slot never probed: its state", {"redis"}, "bb", Lost{{"redis", "unknown"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(state.check_offered(r.names, r.air), r.lost) << r.what;
}

TEST(FabricFileBytes, LayoutIsExact) {
  // A default file has schema 0, and an empty list stays on one line as [].
  FabricFile empty;
  EXPECT_EQ(assignments_text(empty), "{\n  \"schema\": 0,\n  \"assignments\": []\n}");
  // The quote in the second air id checks escaping. The text ends at the closing brace with no
  // newline after it.
  FabricFile two{1, {{"aa11", "pg", 47100, 1700000000}, {"bb\"22", "web", 47101, 0}}};
  EXPECT_EQ(assignments_text(two),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"assignments\": [\n"
            "    {\n"
            "      \"air_id\": \"aa11\",\n"
            "      \"service\": \"pg\",\n"
            "      \"port\": 47100,\n"
            "      \"since_ts\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"air_id\": \"bb\\\"22\",\n"
            "      \"service\": \"web\",\n"
            "      \"port\": 47101,\n"
            "      \"since_ts\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  mt::TempDir dir;
  ASSERT_TRUE(write_assignments(dir / "fabric.json", two));
  EXPECT_EQ(mt::slurp(dir / "fabric.json"), assignments_text(two));
  EXPECT_FALSE(fs::exists(dir / "fabric.json.tmp"));
  EXPECT_EQ(read_assignments(dir / "fabric.json"), two);
}

TEST(FabricFileBytes, ReleaseKeepsTheSchemaItRead) {
  mt::TempDir dir;
  const auto path = dir / "fabric.json";
  // Has no schema key and uses the short array form for its lines, so the rewrite can change both.
  mt::write_text(path, R"({"assignments":[["aa","pg",47100,1],["aa","web",47101,1]]})");
  FabricState state(path, {47100, 47131}, ProbeLimits{});
  state.restore();
  state.release("aa", {"pg"});
  // The whole file is written anew in the object form. The missing schema was read as 0 and is
  // written as 0, not raised to 1, and the remaining line keeps its port and its time.
  EXPECT_EQ(mt::slurp(path), assignments_text(FabricFile{0, {{"aa", "web", 47101, 1}}}));
}

TEST(FabricFileBytes, ReadingIsLenientWhereItMayBeAndStrictWhereItMustBe) {
  const Assignment pg{"aa", "pg", 47100, 7};
  struct Row {
    std::string what;
    std::string text;
    std::optional<FabricFile> read;  ///< none: reads as the empty file
  };
  // One bad value voids the whole document instead of dropping just its line. The ranges follow
  // the field widths: 65535 is the last port that fits and 70000 does not, while 4294967296 is
  // 2^32, one past the largest schema.
  const std::vector<Row> rows = {
      {"keys in any order, other keys skipped",
       R"({"x":1,"assignments":[{"since_ts":7,"port":47100,"z":[],"service":"pg","air_id":"aa"}],"schema":3})",
       FabricFile{3, {pg}}},
      {"schema missing reads as 0", R"({"assignments":[["aa","pg",47100,7]]})", FabricFile{0, {pg}}},
      {"assignments missing read as none", R"({"schema":1})", FabricFile{1, {}}},
      {"the array form", R"([2,[["aa","pg",47100,7]]])", FabricFile{2, {pg}}},
      {"the array form, short", "[2]", FabricFile{2, {}}},
      {"the array form, empty", "[]", FabricFile{0, {}}},
      {"whitespace after the document", "{\"schema\":1}\n\t ", FabricFile{1, {}}},
      {"port 65535 and 0", R"({"assignments":[["a","b",65535,0],["c","d",0,1]]})",
       FabricFile{0, {{"a", "b", 65535, 0}, {"c", "d", 0, 1}}}},
      {"a repeated key", R"({"schema":1,"schema":1})", std::nullopt},
      {"a repeated key in an assignment",
       R"({"assignments":[{"air_id":"aa","air_id":"bb","service":"pg","port":1,"since_ts":1}]})",
       std::nullopt},
      {"a missing key in an assignment",
       R"({"assignments":[{"air_id":"aa","service":"pg","port":1}]})", std::nullopt},
      {"a short assignment array", R"({"assignments":[["aa","pg",1]]})", std::nullopt},
      {"a negative port", R"({"assignments":[["aa","pg",-1,1]]})", std::nullopt},
      {"port 70000", R"({"assignments":[["aa","pg",70000,1]]})", std::nullopt},
      {"a fractional port", R"({"assignments":[["aa","pg",1.5,1]]})", std::nullopt},
      {"a negative schema", R"({"schema":-1})", std::nullopt},
      {"a schema past u32", R"({"schema":4294967296})", std::nullopt},
      {"a text port", R"({"assignments":[["aa","pg","47100",1]]})", std::nullopt},
      {"something after the document", R"({"schema":1} x)", std::nullopt},
      {"too long an array form", R"([1,[],3])", std::nullopt},
      {"not JSON", "schema = 1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& r : rows) {
    // The parser does not report failure: unreadable text gives the same value as a file with
    // schema 0 and no lines, so a row without a result is compared with the default.
    EXPECT_EQ(parse_assignments(r.text), r.read.value_or(FabricFile{})) << r.what;
  }
  // Names stored past the limit (by an older daemon, or an edit) are cut when read, never
  // refused: the file's ports stay held.
  const std::string long_air(300, 'a'), long_name(600000, 's');
  // Counts lines, not names: both the air id and the service of the second line are too long, yet
  // the result is 1.
  std::size_t cut = 0;
  const FabricFile read = parse_assignments(
      R"({"schema":1,"assignments":[["aa","pg",47100,7],[")" + long_air + R"(",")" + long_name +
          R"(",47101,8]]})",
      &cut);
  EXPECT_EQ(cut, 1u);
  ASSERT_EQ(read.assignments.size(), 2u);
  EXPECT_EQ(read.assignments[0], pg);
  const Assignment& a = read.assignments[1];
  EXPECT_EQ(a.air_id, core::text::clip_text(long_air, kMaxServiceNameBytes));
  EXPECT_EQ(a.service, core::text::clip_text(long_name, kMaxServiceNameBytes));
  EXPECT_LE(a.service.size(), kMaxServiceNameBytes);
  // The closing note about the cut is part of the name and counts towards the limit, so the kept
  // text is shorter than 256 bytes.
  EXPECT_TRUE(a.service.ends_with(" bytes cut]")) << a.service;
  EXPECT_EQ(a.port, 47101);
  mt::TempDir dir;
  // Neither a missing file nor a path that cannot be read as a file is an error for the caller;
  // both read as the empty file.
  EXPECT_EQ(read_assignments(dir / "missing.json"), FabricFile{});
  fs::create_directory(dir / "a-directory");
  EXPECT_EQ(read_assignments(dir / "a-directory"), FabricFile{});
}

}  // namespace
}  // namespace merovane::agent::fabric
