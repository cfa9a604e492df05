// The fabric through a real daemon: offer, assignment with the band, fabric_up and the probed
// state, heartbeats and worker_runtime.json, admission of fabric jobs and the fabric-lost stop,
// restarts, the disabled fabric, and the refusals that keep one client off another's slots.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/fabric_services.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;
using proto::fabric::FabricLinkState;
using proto::fabric::FabricProbe;

// Two distinct ids let one daemon hold entries of two clients at once; `entry_named` tells their
// slots apart by them.
constexpr std::string_view kAirA = "aa11aa11aa11";
constexpr std::string_view kAirB = "bb22bb22bb22";

/// `n` consecutive ports on 127.0.0.1 that nothing listens on now and that no other test is
/// given, as (first, last); (0, 0) when none were found.
std::pair<std::uint16_t, std::uint16_t> free_band(int n) {
  // The last port is inclusive: `low` 20000 with `n` 8 gives (20000, 20007). The cast is there
  // because the sum is an `int`.
  const std::uint16_t low = merovane::testing::reserve_ports(n);
  if (low == 0) return {0, 0};
  return {low, static_cast<std::uint16_t>(low + n - 1)};
}

// The band as `start` hands it to the daemon: (20000, 20007) becomes "20000-20007".
std::string band_text(std::pair<std::uint16_t, std::uint16_t> b) {
  return std::to_string(b.first) + "-" + std::to_string(b.second);
}

proto::fabric::FabricService service(std::string name, FabricProbe probe) {
  return proto::fabric::FabricService{std::move(name), std::move(probe), false};
}

// The order of `services` matters to callers: the tests read the assigned `bindings` by the
// position a service had in the offer.
ctl::FabricOffer offer(std::string_view air, std::vector<proto::fabric::FabricService> services) {
  ctl::FabricOffer o;
  o.air_id = std::string(air);
  o.services = std::move(services);
  return o;
}

// Sent once the listeners stand on the assigned ports, since the daemon probes the named services
// in answer to it.
ctl::FabricUp up(std::string_view air, std::vector<std::string> names) {
  ctl::FabricUp u;
  u.air_id = std::string(air);
  u.names = std::move(names);
  return u;
}

/// Connects as `client` with the air id `air` and waits for a claimable heartbeat.
WireClient connect_air(const Daemon& d, std::string_view air,
                       std::string client = "tester@elsewhere") {
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // `WireClient` cannot do. After a failed handshake the loop below finds no heartbeat and the
  // failure is recorded there too.
  WireClient c = WireClient::over_socket(d.socket());
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.send(hello(std::move(client), std::string(air))));
  EXPECT_TRUE(c.recv_as<ctl::Welcome>());
  // Heartbeats that are not claimable yet are used up here, at most 20 of them. A caller therefore
  // sees just the ones that follow the first claimable one.
  for (int i = 0; i < 20; ++i) {
    auto hb = c.recv_as<ctl::Heartbeat>();
    if (!hb) break;
    if (hb->claimable) return c;
  }
  ADD_FAILURE() << "the worker never became claimable";
  return c;
}

// Reads the state without marking anything as up. The restart test leans on this: it asks for a
// status and then expects that its listener has seen no connection.
std::optional<ctl::FabricState> status(WireClient& c) {
  ctl::FabricStatus s;
  if (!c.send(s)) return std::nullopt;
  return c.find<ctl::FabricState>(60s);
}

// Matches on both air id and name, because two clients may offer a service of the same name. The
// result points into `es`, so it is valid while that vector lives unchanged; null when there is no
// such entry.
const proto::fabric::FabricEntry* entry_named(const std::vector<proto::fabric::FabricEntry>& es,
                                              std::string_view air, std::string_view name) {
  for (const auto& e : es) {
    if (e.air == air && e.name == name) return &e;
  }
  return nullptr;
}

// The needs are bare service names with no air id: which client's service is meant follows from
// the connection that submits the job.
ctl::JobSubmit fabric_job(std::string id, std::vector<std::string> needs, std::string script) {
  ctl::JobSubmit s = shell_job(std::move(id), std::move(script));
  s.fabric_requires = std::move(needs);
  return s;
}

// Compared with the daemon's refusal byte for byte. `why` is the state's name when no probe has
// run, as in "(unknown)", or else the probe's own reason, as in "(connect: Connection refused)".
std::string down_text(std::string_view name, std::string_view why) {
  return "fabric service '" + std::string(name) + "' is not Up (" + std::string(why) +
         ") - the Air owns it; local fallback is the fastest path";
}

// Home directory and band belong to the test, not to one daemon, so a second `start` finds the
// state and the ports the first one left. A test that needs a config.toml writes it before calling
// `start`. Members are destroyed in reverse order: the daemon goes first, then its home, and the
// subreaper last.
class ServeFabric : public ::testing::Test {
 protected:
  void start(EnvOverrides extra = {}) {
    extra.emplace("MEROVANE_FABRIC_BAND", band_text(band_));
    extra.emplace("MEROVANE_FABRIC_SWEEP_MS", "150");
    // The old daemon must be gone before the new one is built. Assigning alone would construct the
    // new one first, and two daemons would share one home for a moment.
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(home_.path(), std::move(extra));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  // A fatal failure in `SetUp` keeps the test body from running, so no test goes on with the (0,
  // 0) band that `free_band` gives when it finds nothing.
  void SetUp() override { ASSERT_NE(band_.first, 0) << "no free band"; }
  fs::path state_file(const std::string& name) const { return home_.path() / "state" / name; }

  Subreaper subreaper_;
  TempDir home_;
  // Eight ports, which the test with eight hung services uses up completely. A test that offers
  // more needs a wider band.
  std::pair<std::uint16_t, std::uint16_t> band_ = free_band(8);
  std::unique_ptr<Daemon> daemon_;
};

// Follows one client through the whole life of a service. The order is fixed by the protocol: the
// ports are known once the offer is answered, the servers are then started on them, and
// `fabric_up` comes last.
TEST_F(ServeFabric, OfferUpHeartbeatsSnapshotAdmissionAndTheFabricLostStop) {
  start();
  WireClient c = connect_air(*daemon_, kAirA);
  ASSERT_TRUE(c.send(offer(kAirA, {service("db", FabricProbe::redis()),
                                   service("web", FabricProbe::http("/"))})));
  auto assigned = c.find<ctl::FabricAssigned>();
  ASSERT_TRUE(assigned) << daemon_->log();
  EXPECT_EQ(assigned->air_id, kAirA);
  EXPECT_EQ(assigned->band, band_);
  ASSERT_EQ(assigned->bindings.size(), 2u);
  const std::uint16_t db_port = assigned->bindings[0].port;
  const std::uint16_t web_port = assigned->bindings[1].port;
  // Ports are given out from the bottom of the band in the order of the offer: with a band
  // starting at 20000, db gets 20000 and web 20001.
  EXPECT_EQ(db_port, band_.first);
  EXPECT_EQ(web_port, band_.first + 1);
  EXPECT_EQ(assigned->bindings[0].state, FabricLinkState::unknown);
  EXPECT_NE(slurp(state_file("audit.log")).find("fabric-offer"), std::string::npos);

  // Not forwarded yet: never probed, so its state is all there is to say.
  ASSERT_TRUE(c.send(fabric_job("early", {"db"}, "true")));
  auto early = c.find<ctl::JobRejected>();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->code, MachineCode::fabric_down);
  EXPECT_EQ(early->reason, down_text("db", "unknown"));

  // Both servers must be ready before `fabric_up` is sent, because the state that answers it is
  // expected to show them up already.
  Redis redis(db_port);
  ASSERT_TRUE(redis.ready()) << redis.log();
  HttpServer web(web_port);
  ASSERT_TRUE(web.ready()) << web.log();
  ASSERT_TRUE(c.send(up(kAirA, {"db", "web"})));
  auto state = c.find<ctl::FabricState>();
  ASSERT_TRUE(state) << daemon_->log();
  ASSERT_EQ(state->entries.size(), 2u);
  for (const auto& e : state->entries) {
    EXPECT_EQ(e.state, FabricLinkState::up) << e.name << " " << e.reason.value_or("");
    EXPECT_GT(e.last_ok_ms, 0u);
    EXPECT_EQ(e.air, kAirA);
  }
  // Heartbeats and the status snapshot carry the entries.
  std::optional<ctl::Heartbeat> beat;
  // A heartbeat may still carry fewer entries than two, so the loop reads on until one has both;
  // after 20 without, `beat` stays empty and the assertion below fails.
  for (int i = 0; i < 20 && !beat; ++i) {
    auto hb = c.recv_as<ctl::Heartbeat>();
    ASSERT_TRUE(hb);
    if (hb->fabric.size() == 2) beat = hb;
  }
  ASSERT_TRUE(beat);
  const auto* hb_db = entry_named(beat->fabric, kAirA, "db");
  ASSERT_TRUE(hb_db);
  EXPECT_EQ(hb_db->state, FabricLinkState::up);
  EXPECT_EQ(hb_db->port, db_port);
  nlohmann::json snapshot;
  ASSERT_TRUE(eventually([&] {
    // The file may be absent or out of date at first. With exceptions turned off, a text that does
    // not parse gives a discarded value, which is no object, so the wait goes on instead of
    // throwing.
    auto text = slurp(home_.path() / "worker_runtime.json");
    if (text.empty()) return false;
    snapshot = nlohmann::json::parse(text, nullptr, false);
    // The order of these tests matters: indexing by key throws on a value that is neither object
    // nor null, and the first entry may be looked at only once there are two.
    return snapshot.is_object() && snapshot["fabric"].size() == 2 &&
           snapshot["fabric"][0]["state"] == "up";
  })) << snapshot.dump();
  EXPECT_EQ(snapshot["fabric"][0]["name"], "db");
  EXPECT_EQ(snapshot["fabric"][0]["port"], db_port);
  EXPECT_EQ(snapshot["fabric"][0]["air"], kAirA);

  // Up: the job runs. Then the service stops under it.
  ASSERT_TRUE(c.send(fabric_job("needs-db", {"db"}, "sleep 60")));
  auto accepted = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(accepted) << daemon_->log();
  // Stopped after the job was accepted; a stop before that would test the refusal at admission
  // instead.
  redis.stop();
  auto exit = c.find<ctl::JobExit>(60s);
  ASSERT_TRUE(exit) << daemon_->log();
  EXPECT_EQ(exit->job_id, "needs-db");
  // This tells the stop apart from the job's own end, since "sleep 60" could also run out within
  // the wait. It is fatal because the value is dereferenced next.
  ASSERT_TRUE(exit->quarantined);
  // `rfind` with position 0 can match at the start alone, so this is a prefix test. The connect
  // error between prefix and ending is left open.
  EXPECT_EQ(exit->quarantined->rfind("fabric lost: db (connect: ", 0), 0u) << *exit->quarantined;
  EXPECT_TRUE(exit->quarantined->ends_with(") - the verdict is UNKNOWN, re-run"));
  // The log's writer is a thread of its own: the line may land just after the exit was sent.
  EXPECT_TRUE(eventually([&] {
    return daemon_->log().find("fabric lost mid-job - quarantining") != std::string::npos;
  })) << daemon_->log();

  // Down: refused with the probe's own reason.
  ASSERT_TRUE(c.send(fabric_job("late", {"web", "db"}, "true")));
  auto late = c.find<ctl::JobRejected>();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->code, MachineCode::fabric_down);
  // web is up and stands first in the list, yet the refusal names db: one service that is down is
  // enough, wherever it stands among the needs.
  EXPECT_EQ(late->reason, down_text("db", "connect: Connection refused"));
}

// Both clients offer a service called "pg", so a daemon that looked at the name alone would mix up
// their slots. B's is up and A's is not, which makes such a mix-up visible in both directions.
TEST_F(ServeFabric, AForeignAirIdChangesNothingAndAJobUsesOnlyItsOwnClientsService) {
  start();
  WireClient a = connect_air(*daemon_, kAirA, "alice@a-host");
  WireClient b = connect_air(*daemon_, kAirB, "bob@b-host");
  ASSERT_TRUE(a.send(offer(kAirA, {service("pg", FabricProbe::postgres())})));
  ASSERT_TRUE(a.find<ctl::FabricAssigned>());
  ASSERT_TRUE(b.send(offer(kAirB, {service("pg", FabricProbe::postgres())})));
  auto b_assigned = b.find<ctl::FabricAssigned>();
  ASSERT_TRUE(b_assigned);
  // B's pg answers the protocol's SSLRequest; A's forward has nothing behind it.
  OddListener b_pg(reply_then_close("N"), b_assigned->bindings[0].port);
  ASSERT_TRUE(b.send(up(kAirB, {"pg"})));
  auto b_state = b.find<ctl::FabricState>();
  ASSERT_TRUE(b_state);
  ASSERT_TRUE(entry_named(b_state->entries, kAirB, "pg"));
  EXPECT_EQ(entry_named(b_state->entries, kAirB, "pg")->state, FabricLinkState::up);

  // Taken after both offers were assigned, so that a difference later can come only from what B
  // sends in A's name.
  const std::string file_before = slurp(state_file("fabric.json"));
  // B speaks for A: an offer is refused, an up mark and a release are dropped.
  ASSERT_TRUE(b.send(offer(kAirA, {service("pg", FabricProbe::tcp())})));
  auto foreign = b.find<ctl::FabricRefused>();
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->code, MachineCode::fabric_refused);
  EXPECT_NE(foreign->reason.find("a client offers only its own services"), std::string::npos)
      << foreign->reason;
  ASSERT_TRUE(b.send(up(kAirA, {"pg"})));
  ctl::FabricRelease release;
  release.air_id = std::string(kAirA);
  release.names = {"pg"};
  ASSERT_TRUE(b.send(release));
  // The up mark and the release get no answer to wait for. The status goes out after them on the
  // same connection, so its reply serves as the sign that they were dealt with.
  auto after = status(b);
  ASSERT_TRUE(after);
  const auto* a_pg = entry_named(after->entries, kAirA, "pg");
  ASSERT_TRUE(a_pg) << "B released A's slot";
  // A probe would have moved the slot to up or down, so "unknown" shows that none was made.
  EXPECT_EQ(a_pg->state, FabricLinkState::unknown) << "B's fabric_up made A's slot probed";
  EXPECT_EQ(slurp(state_file("fabric.json")), file_before);
  EXPECT_NE(daemon_->log().find("fabric_release for a foreign air id dropped"), std::string::npos);

  // A's job is refused although B's pg is up; B's runs.
  ASSERT_TRUE(a.send(fabric_job("a-job", {"pg"}, "true")));
  auto a_rej = a.find<ctl::JobRejected>();
  ASSERT_TRUE(a_rej);
  EXPECT_EQ(a_rej->reason, down_text("pg", "unknown"));
  ASSERT_TRUE(b.send(fabric_job("b-job", {"pg"}, "true")));
  auto b_acc = b.find<ctl::JobAccepted>();
  ASSERT_TRUE(b_acc) << daemon_->log();
}

/// Marks a file immutable while it lives (no rename over it, no unlink, even by root).
class ImmutableFile {
 public:
  // The file must exist already, as nothing is created here. When it cannot be opened or flagged,
  // `ok` is false and the caller skips its test.
  explicit ImmutableFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    ok_ = fd_ >= 0 && set(FS_IMMUTABLE_FL);
  }
  // The flag has to go before the temporary home is removed, or the file could not be unlinked. It
  // is cleared only if this object set it.
  ~ImmutableFile() {
    if (ok_) set(0);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would clear the flag early and close the same descriptor twice.
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool ok() const { return ok_; }

 private:
  // `flag` is FS_IMMUTABLE_FL to set or 0 to clear. The file's other flags are read first and
  // written back, so they survive. Setting the flag needs CAP_LINUX_IMMUTABLE and a file system
  // that supports it; without either this returns false.
  bool set(int flag) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = (flags & ~FS_IMMUTABLE_FL) | flag;
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool ok_ = false;
};

TEST_F(ServeFabric, RefusedOffersAnHttpPathWithCrLfAndASaveThatCannotBeMade) {
  start();
  WireClient c = connect_air(*daemon_, kAirA);
  ASSERT_TRUE(c.send(offer(kAirA, {service("web", FabricProbe::http("/x HTTP/1.0\r\nX: y"))})));
  auto injected = c.find<ctl::FabricRefused>();
  ASSERT_TRUE(injected);
  // Put into a request as it stands, this path would end the request line at its CR LF and add a
  // header line of its own.
  EXPECT_NE(injected->reason.find("service 'web' has an http probe path"), std::string::npos)
      << injected->reason;

  // This offer has to succeed: it creates the fabric.json that is pinned next and gives pg the
  // port compared at the end.
  ASSERT_TRUE(c.send(offer(kAirA, {service("pg", FabricProbe::postgres())})));
  auto first = c.find<ctl::FabricAssigned>();
  ASSERT_TRUE(first);
  // The saved file can be read but not replaced: every save fails at its rename.
  std::optional<ImmutableFile> pinned;
  pinned.emplace(state_file("fabric.json"));
  if (!pinned->ok()) GTEST_SKIP() << "this file system cannot make a file immutable";
  // "Operation not permitted" is the text of EPERM, which a rename onto an immutable file fails
  // with.
  const std::string expected = "cannot save " + state_file("fabric.json").string() + ": rename " +
                               state_file("fabric.json").string() + ": Operation not permitted";
  // The second round runs against a restarted daemon, so the refusal is shown to come from the
  // file and not from something the first daemon remembered.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.send(offer(kAirA, {service("pg", FabricProbe::postgres()),
                                     service("cache", FabricProbe::redis())})));
    auto refused = c.find<ctl::FabricRefused>();
    ASSERT_TRUE(refused) << "round " << round;
    EXPECT_EQ(refused->reason, expected);
    EXPECT_TRUE(eventually([&] {
      return daemon_->log().find("cannot save the fabric port assignments") != std::string::npos;
    }));
    // Lets go of the connection before its daemon is replaced; the variable is filled again once
    // the new one is ready.
    c = WireClient();
    start();  // the refusal holds across a restart
    c = connect_air(*daemon_, kAirA);
  }
  pinned.reset();
  ASSERT_TRUE(c.send(offer(kAirA, {service("pg", FabricProbe::postgres()),
                                   service("cache", FabricProbe::redis())})));
  auto second = c.find<ctl::FabricAssigned>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bindings[0].port, first->bindings[0].port);
  // The second port of the band: the two refused offers for cache have used up no port.
  EXPECT_EQ(second->bindings[1].port, band_.first + 1);
}

/// A ping answered on `c`, with heartbeats before it: the connection is served.
void expect_served(WireClient& c, std::uint64_t nonce) {
  // The nonce ties the pong to this ping, so callers pass a different one each time. A failed
  // ASSERT here leaves just this helper, and the calling test goes on.
  ctl::Ping ping;
  ping.nonce = nonce;
  ASSERT_TRUE(c.send(ping));
  auto pong = c.recv_as<ctl::Pong>();
  ASSERT_TRUE(pong) << "no pong for " << nonce;
  EXPECT_EQ(pong->nonce, nonce);
}

// Covers both ways a long name can reach the daemon: through an offer, which is refused, and
// through the saved file, where it is cut. Two names of 600,000 bytes would otherwise put
// 1,200,000 bytes of names into a heartbeat.
TEST_F(ServeFabric, ServiceNamesPastTheLimitAreRefusedAndStoredOnesAreCutSoEveryConnectionIsServed) {
  start();
  const std::string huge_a(600000, 'a'), huge_b(600000, 'b');
  {
    WireClient c = connect_air(*daemon_, kAirA);
    for (const std::string* name : {&huge_a, &huge_b}) {
      ASSERT_TRUE(c.send(offer(kAirA, {service(*name, FabricProbe::tcp())})));
      auto refused = c.find<ctl::FabricRefused>();
      ASSERT_TRUE(refused) << daemon_->log().substr(0, 4000);
      EXPECT_EQ(refused->code, MachineCode::fabric_refused);
      // Compares the first 100 bytes of the quoted name, leaving open how much of it the reason
      // repeats.
      EXPECT_EQ(refused->reason.rfind("service name '" + name->substr(0, 100), 0), 0u);
      EXPECT_NE(refused->reason.find("' holds 600000 bytes, more than the 256 this worker takes"),
                std::string::npos)
          << refused->reason.substr(0, 600);
    }
    EXPECT_FALSE(fs::exists(state_file("fabric.json")));
    expect_served(c, 1);
    // A new connection gets its heartbeats.
    WireClient other = connect_air(*daemon_, kAirB);
    expect_served(other, 2);
  }

  // Names an earlier daemon (or an edit) stored are cut when read, and every heartbeat fits.
  daemon_.reset();
  const std::uint16_t port = band_.first;
  // Written while no daemon runs, so that the next start reads it. The pieces join into one JSON
  // text with two assignments for the same air id, on the band's first and second port.
  write_text(state_file("fabric.json"),
             R"({"schema":1,"assignments":[{"air_id":")" + std::string(kAirA) +
                 R"(","service":")" + huge_a + R"(","port":)" + std::to_string(port) +
                 R"(,"since_ts":1},{"air_id":")" + std::string(kAirA) + R"(","service":")" +
                 huge_b + R"(","port":)" + std::to_string(port + 1) + R"(,"since_ts":1}]})");
  start();
  EXPECT_TRUE(eventually([&] {
    return daemon_->log().find("fabric.json holds names longer than the limit - they are cut") !=
           std::string::npos;
  }));
  // Connects by hand because `connect_air` would use up the first heartbeat, which is the one
  // checked here. The second round shows that a later connection is served as well.
  for (std::uint64_t round = 0; round < 2; ++round) {
    WireClient c = WireClient::over_socket(daemon_->socket());
    ASSERT_TRUE(c.send(hello("tester@elsewhere", std::string(kAirA))));
    ASSERT_TRUE(c.recv_as<ctl::Welcome>());
    auto hb = c.recv_as<ctl::Heartbeat>();
    ASSERT_TRUE(hb) << "round " << round << "\n" << daemon_->log().substr(0, 4000);
    ASSERT_EQ(hb->fabric.size(), 2u);
    for (const auto& e : hb->fabric) {
      // The limit counts the marker too: the shortened name and its " bytes cut]" ending together
      // stay within 256 bytes.
      EXPECT_LE(e.name.size(), 256u);
      EXPECT_TRUE(e.name.ends_with(" bytes cut]")) << e.name;
    }
    EXPECT_EQ(hb->fabric[0].port, port);
    expect_served(c, 10 + round);
  }
  // The ports stay held: a new offer gets the band's next free one.
  WireClient c = connect_air(*daemon_, kAirA);
  ASSERT_TRUE(c.send(offer(kAirA, {service("pg", FabricProbe::postgres())})));
  auto assigned = c.find<ctl::FabricAssigned>();
  ASSERT_TRUE(assigned);
  // The two stored names hold `port` and `port + 1` although they were cut, so the first free one
  // is `port + 2`.
  EXPECT_EQ(assigned->bindings[0].port, port + 2);
}

// Ports must survive a restart, but the probed state must not: until the client says `fabric_up`
// again, nothing is known to stand behind a port.
TEST_F(ServeFabric, ARestartKeepsEveryPortAndProbesNothingBeforeTheClientsUp) {
  start();
  std::vector<std::uint16_t> ports;
  {
    WireClient a = connect_air(*daemon_, kAirA);
    ASSERT_TRUE(a.send(offer(kAirA, {service("pg", FabricProbe::postgres()),
                                     service("web", FabricProbe::http("/"))})));
    auto got = a.find<ctl::FabricAssigned>();
    ASSERT_TRUE(got);
    for (const auto& e : got->bindings) ports.push_back(e.port);
    WireClient b = connect_air(*daemon_, kAirB);
    ASSERT_TRUE(b.send(offer(kAirB, {service("pg", FabricProbe::postgres())})));
    auto gb = b.find<ctl::FabricAssigned>();
    ASSERT_TRUE(gb);
    ports.push_back(gb->bindings[0].port);
  }
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{band_.first, static_cast<std::uint16_t>(band_.first + 1),
                                               static_cast<std::uint16_t>(band_.first + 2)}));
  ASSERT_EQ(daemon_->stop(), 0);
  // Bound between the two daemons, on the port of A's pg, so that even a probe made during the new
  // daemon's start would be counted.
  OddListener watcher(greet("hi"), ports[0]);
  start();
  WireClient a = connect_air(*daemon_, kAirA);
  auto restored = status(a);
  ASSERT_TRUE(restored);
  // Three entries on A's connection: a status lists B's slot as well as A's own two.
  ASSERT_EQ(restored->entries.size(), 3u);
  for (const auto& e : restored->entries) {
    EXPECT_EQ(e.state, FabricLinkState::unknown) << e.name;
    EXPECT_EQ(e.reason, std::optional<std::string>(
                            "daemon restarted - awaiting the fabric supervisor"));
  }
  // The services come in the other order and pg has another probe, yet each keeps its port: a port
  // goes with air id and name, not with position or probe.
  ASSERT_TRUE(a.send(offer(kAirA, {service("web", FabricProbe::http("/")),
                                   service("pg", FabricProbe::tcp())})));
  auto again = a.find<ctl::FabricAssigned>();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bindings[0].port, ports[1]);
  EXPECT_EQ(again->bindings[1].port, ports[0]);
  EXPECT_EQ(watcher.accepted(), 0u) << "a slot was probed before its client's fabric_up";
  // The listener merely greets with "hi", which is enough for the tcp probe of the new offer to
  // find pg up.
  ASSERT_TRUE(a.send(up(kAirA, {"pg"})));
  auto now_up = a.find<ctl::FabricState>();
  ASSERT_TRUE(now_up);
  EXPECT_EQ(entry_named(now_up->entries, kAirA, "pg")->state, FabricLinkState::up);
  // At least one, not exactly one, since further probes may follow the first.
  EXPECT_GE(watcher.accepted(), 1u);
}

TEST_F(ServeFabric, EightHungServicesAreProbedAtOnceAndHeartbeatsKeepComing) {
  // Written before `start`, so the daemon runs with it. The 3000 ms come back as "probe timeout
  // after 3s" in the reasons below.
  write_text(home_.path() / "config.toml", "schema = 1\n\n[fabric]\nprobe_timeout_ms = 3000\n");
  start();
  // Every hung forward counts its open connections: probed one after the other, at most one
  // would be open at a time.
  std::atomic<int> open{0}, most{0};
  auto hang = [&](int fd) {
    int now = ++open;
    int seen = most.load();
    // Raises `most` to `now` without losing a higher value from another thread. A failed exchange
    // reloads `seen`: with `now` 5 and `seen` 3, if another thread has stored 6, `seen` becomes 6
    // and the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    hold_until_closed(fd);
    --open;
  };
  WireClient c = connect_air(*daemon_, kAirA);
  std::vector<proto::fabric::FabricService> services;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("svc" + std::to_string(i));
    services.push_back(service(names.back(), FabricProbe::postgres()));
  }
  ASSERT_TRUE(c.send(offer(kAirA, services)));
  auto assigned = c.find<ctl::FabricAssigned>();
  ASSERT_TRUE(assigned);
  // Declared after the counters and `hang`, so the listeners are destroyed before what their
  // handlers use.
  std::vector<std::unique_ptr<OddListener>> hung;
  for (const auto& e : assigned->bindings) hung.push_back(std::make_unique<OddListener>(hang, e.port));
  ASSERT_TRUE(c.send(up(kAirA, names)));
  ASSERT_TRUE(c.find<ctl::FabricState>(60s));
  // Eight connections open together prove that the probes overlap. One after the other they would
  // never pass 1 and would take 8 times 3 s, 24 s in all.
  EXPECT_EQ(most.load(), 8);
  auto st = status(c);
  ASSERT_TRUE(st) << daemon_->log();
  for (const auto& e : st->entries) {
    EXPECT_EQ(e.state, FabricLinkState::down) << e.name;
    EXPECT_EQ(e.reason, std::optional<std::string>("probe timeout after 3s")) << e.name;
  }
  // The connection lives on: heartbeats keep coming after the pass.
  auto hb1 = c.recv_as<ctl::Heartbeat>(10s);
  auto hb2 = c.recv_as<ctl::Heartbeat>(10s);
  ASSERT_TRUE(hb1 && hb2);
  // Consecutive numbers show that no heartbeat was lost between the two.
  EXPECT_EQ(hb2->seq, hb1->seq + 1);
  // Probes of a hung service must not pile up: a new one every 150 ms would make 20 connections
  // within a single 3 s timeout.
  for (const auto& l : hung) EXPECT_LE(l->accepted(), 3u);
}

TEST_F(ServeFabric, ADisabledFabricRefusesWithoutAuditOrCap) {
  write_text(home_.path() / "config.toml", "schema = 1\n\n[fabric]\nenabled = false\n");
  start();
  WireClient c = WireClient::over_socket(daemon_->socket());
  ASSERT_TRUE(c.send(hello("tester@elsewhere", std::string(kAirA))));
  // The welcome itself is needed for its caps, which is why this test does not use `connect_air`,
  // where it is thrown away.
  auto welcome = c.recv_as<ctl::Welcome>();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(std::find(welcome->caps.begin(), welcome->caps.end(), "fabric:1"), welcome->caps.end());
  ASSERT_TRUE(c.send(offer(kAirA, {service("pg", FabricProbe::postgres())})));
  auto refused = c.find<ctl::FabricRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, MachineCode::fabric_refused);
  // The offer is still answered, with a reason naming the setting, so a client need not wait for a
  // timeout to learn of it.
  EXPECT_EQ(refused->reason, "fabric disabled on this worker (config [fabric] enabled=false)");
  // The first test finds this same word in the audit log after an accepted offer; here its absence
  // shows that the refusal went unaudited.
  EXPECT_EQ(slurp(state_file("audit.log")).find("fabric-offer"), std::string::npos);
  EXPECT_FALSE(fs::exists(state_file("fabric.json")));
}

}  // namespace
}  // namespace merovane::testing
