// The files of the daemon's home and state directories when something else stands in their
// place: a FIFO, a link to a device, a link to a huge sparse file, a directory, a cut file. The
// daemon never waits on one and never reads past a file's limit; it goes on with what it had
// (the configuration last loaded, an empty members book, the switch off) and names the file it
// could not use. A configuration edited into a broken one while it runs keeps the one before.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/planted.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;

std::string plant_name(const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; }

/// An empty file is a valid (default) configuration or book, so the home's table leaves it out.
const PlantCase kHomePlants[] = {
    {"Fifo", Plant::fifo},           {"LinkToDevZero", Plant::dev_zero},
    {"LinkToSparseFile", Plant::sparse_link}, {"Directory", Plant::directory},
    {"CutFile", Plant::cut},
};

const std::string kAir = "0a0a0a0a";
const std::string kConfigText = "schema = 1\n\n[contract]\nallow_probes = false\n";

/// What a write cut short leaves of each file: never a valid file.
const std::string kCutConfig = "schema = 1\n\n[contr";
const std::string kCutBook = "[[member]]\nname = \"ali";
const std::string kCutState = "{\n  \"schema\": 1,\n  \"ep";
const std::string kCutFabric = "{\"schema\":1,\"assig";
const std::string kCutSnapshot = "{\"sche";

ctl::JobSubmit probe_job(const std::string& id) {
  ctl::JobSubmit s = job(id, {"/bin/true"});
  s.tool_requires = {"probe:/bin/true"};
  return s;
}

/// How the daemon answered the job `s`: the reason it was refused, or "accepted"; nothing when
/// no answer came (which a caller must not take for "not refused").
std::optional<std::string> answer_to(WireClient& c, const ctl::JobSubmit& s) {
  if (!c.send(s)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* rej = std::get_if<ctl::JobRejected>(&*msg); rej && rej->job_id == s.job_id) {
      return rej->reason;
    }
    if (auto* acc = std::get_if<ctl::JobAccepted>(&*msg); acc && acc->job_id == s.job_id) {
      return "accepted";
    }
  }
  return std::nullopt;
}

/// Whether the daemon answered the job `s`, and whether its answer holds `reason` exactly when
/// `holds` says so. No answer fails either way: silence is neither a refusal nor an acceptance.
::testing::AssertionResult answered(WireClient& c, const ctl::JobSubmit& s,
                                    const std::string& reason, bool holds) {
  const auto answer = answer_to(c, s);
  if (!answer) return ::testing::AssertionFailure() << "no answer to job " << s.job_id;
  if ((answer->find(reason) != std::string::npos) != holds) {
    return ::testing::AssertionFailure() << "job " << s.job_id << " answered: " << *answer;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult refused_for(WireClient& c, const ctl::JobSubmit& s,
                                       const std::string& reason) {
  return answered(c, s, reason, true);
}

::testing::AssertionResult answered_without(WireClient& c, const ctl::JobSubmit& s,
                                            const std::string& reason) {
  return answered(c, s, reason, false);
}

class ServeHomeFiles : public ::testing::TestWithParam<PlantCase> {
 protected:
  Subreaper subreaper_;
  TempDir home_;
  TempDir scratch_;
  /// The target of the link to a huge file: larger than any home file's limit, none of it on disk.
  fs::path huge() {
    const fs::path big = scratch_ / "huge";
    if (!fs::exists(big)) sparse_file(big);
    return big;
  }
};

TEST_P(ServeHomeFiles, ARunningDaemonAnswersWhateverStandsInItsFiles) {
  write_text(home_ / "config.toml", kConfigText);
  write_text(home_ / "members.toml", "[[member]]\nname = \"alice\"\nair_ids = [\"" + kAir + "\"]\n");
  Daemon d(home_.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  {
    WireClient c = WireClient::over_socket(d.socket());
    greet_ready(c, hello("c@mac", kAir));
    EXPECT_TRUE(refused_for(c, probe_job("before"), "allow_probes = false"));
  }

  // The configuration and the members book, read at every hello and submission.
  plant_at(home_ / "config.toml", GetParam().plant, huge(), std::string(kCutConfig));
  plant_at(home_ / "members.toml", GetParam().plant, huge(), std::string(kCutBook));
  WireClient c = WireClient::over_socket(d.socket());
  ASSERT_TRUE(c.send(hello("c@mac", kAir)));
  ASSERT_TRUE(c.recv_as<ctl::Welcome>()) << "no welcome with members.toml planted\n" << d.log();
  ASSERT_TRUE(c.send(ctl::RosterQuery{}));
  auto roster = c.find<ctl::Roster>();
  ASSERT_TRUE(roster) << d.log();
  EXPECT_TRUE(roster->members.empty());
  // The configuration that loaded at the start stays in force: probes stay refused.
  EXPECT_TRUE(refused_for(c, probe_job("after"), "allow_probes = false")) << d.log();
  EXPECT_TRUE(eventually([&] {
    const std::string log = d.log();
    return log.find("config.toml failed to load") != std::string::npos &&
           log.find("members.toml cannot be loaded") != std::string::npos &&
           log.find((home_ / "members.toml").string()) != std::string::npos;
  })) << d.log();

  // The switch: what cannot be read reads off, and the worker says so.
  plant_at(home_ / "state.json", GetParam().plant, huge(), std::string(kCutState));
  EXPECT_TRUE(refused_for(c, job("switched", {"/bin/true"}), "worker-local switch: off"))
      << d.log();
  ctl::Ping ping;
  ping.nonce = 7;
  ASSERT_TRUE(c.send(ping));
  EXPECT_TRUE(c.find<ctl::Pong>()) << d.log();
}

TEST_P(ServeHomeFiles, AStartingDaemonNeverWaitsOnAFile) {
  // A configuration that cannot be used refuses the start, naming the file.
  {
    plant_at(home_ / "config.toml", GetParam().plant, huge(), std::string(kCutConfig));
    Daemon refused(home_.path());
    const int status = refused.exit_status();
    EXPECT_GT(status, 0) << "the start hung or succeeded\n" << refused.log();
    EXPECT_NE(refused.log().find((home_ / "config.toml").string()), std::string::npos)
        << refused.log();
  }
  // The fabric assignments, the switch and the members book are read at the start as well.
  fs::remove_all(home_ / "config.toml");
  write_text(home_ / "config.toml", kConfigText);
  fs::create_directories(home_ / "state");
  plant_at(home_ / "state" / "fabric.json", GetParam().plant, huge(), std::string(kCutFabric));
  plant_at(home_ / "state.json", GetParam().plant, huge(), std::string(kCutState));
  plant_at(home_ / "members.toml", GetParam().plant, huge(), std::string(kCutBook));
  Daemon d(home_.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = WireClient::over_socket(d.socket());
  ASSERT_TRUE(c.send(hello("c@mac", kAir)));
  ASSERT_TRUE(c.recv_as<ctl::Welcome>()) << d.log();
  if (GetParam().plant != Plant::cut) {
    EXPECT_TRUE(eventually([&] { return d.log().find("fabric.json cannot be read") != std::string::npos; }))
        << d.log();
  }
}

TEST_P(ServeHomeFiles, TheStatusVerbNeverWaitsOnAFile) {
  plant_at(home_ / "worker_runtime.json", GetParam().plant, huge(), std::string(kCutSnapshot));
  plant_at(home_ / "state.json", GetParam().plant, huge(), std::string(kCutState));
  RunResult r = run({MEROVANED_PATH, "status"}, {{"MEROVANE_HOME", home_.path().string()}});
  EXPECT_GE(r.status, 0) << "status hung\n" << r.out << r.err;
  EXPECT_NE(r.out.find("this worker: off"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Planted, ServeHomeFiles, ::testing::ValuesIn(kHomePlants), plant_name);

TEST(ServeConfigEdits, ABrokenEditKeepsTheConfigurationLastLoadedAndIsToldOnce) {
  Subreaper subreaper;
  TempDir home;
  write_text(home / "config.toml", kConfigText);
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  EXPECT_TRUE(refused_for(c, probe_job("before"), "allow_probes = false"));

  // A typo saved while the daemon runs: probes stay refused, and one WARN names file and line.
  write_text(home / "config.toml", kConfigText + "allow_probes = tru\n");
  for (const char* id : {"typo1", "typo2", "typo3"}) {
    EXPECT_TRUE(refused_for(c, probe_job(id), "allow_probes = false")) << d.log();
  }
  const std::string log = d.log();
  EXPECT_EQ(count_of(log, "config.toml failed to load"), 1u) << log;
  EXPECT_NE(log.find((home / "config.toml").string()), std::string::npos) << log;
  EXPECT_NE(log.find("line 5"), std::string::npos) << log;

  // Mended, the file is what counts again; broken once more, it is told once more.
  write_text(home / "config.toml", "schema = 1\n\n[contract]\nallow_probes = true\n");
  // (The probe itself may fail here: that it ran is what counts.)
  EXPECT_TRUE(answered_without(c, probe_job("mended"), "allow_probes = false")) << d.log();
  write_text(home / "config.toml", "schema = 1\n[contract\n");
  EXPECT_TRUE(answered_without(c, probe_job("broken-again"), "allow_probes = false")) << d.log();
  EXPECT_EQ(count_of(d.log(), "config.toml failed to load"), 2u) << d.log();
}

TEST(ServeConfigEdits, ARemovedFileBringsBackTheDefaultsAndIsToldOnceEachTime) {
  Subreaper subreaper;
  TempDir home;
  const fs::path config = home / "config.toml";
  write_text(config, kConfigText);
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  EXPECT_TRUE(refused_for(c, probe_job("before"), "allow_probes = false")) << d.log();

  // Gone: the defaults allow probes again, and the log says so once, naming the file.
  const std::string told = "config.toml was removed - the defaults are in force path=" + config.string();
  fs::remove(config);
  for (const char* id : {"gone1", "gone2", "gone3"}) {
    EXPECT_TRUE(answered_without(c, probe_job(id), "allow_probes = false")) << d.log();
  }
  EXPECT_EQ(count_of(d.log(), told), 1u) << d.log();

  // Back, the file counts again; gone once more, it is told once more.
  write_text(config, kConfigText);
  EXPECT_TRUE(refused_for(c, probe_job("back"), "allow_probes = false")) << d.log();
  fs::remove(config);
  EXPECT_TRUE(answered_without(c, probe_job("gone-again"), "allow_probes = false")) << d.log();
  EXPECT_EQ(count_of(d.log(), told), 2u) << d.log();
}

TEST(ServeConfigEdits, AnEmptyFileRefusesTheStartNamingIt) {
  TempDir home;
  write_text(home / "config.toml", "");
  Daemon refused(home.path());
  EXPECT_EQ(refused.exit_status(), 70) << refused.log();
  const std::string log = refused.log();
  EXPECT_NE(log.find("merovaned: cannot parse " + (home / "config.toml").string() + ": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("missing field `schema`"), std::string::npos) << log;
}

/// A home on a small file system of its own, which the test can fill to the last byte.
struct FullHome {
  FullHome() { mounted = ::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=16m") == 0; }
  ~FullHome() {
    if (mounted) ::umount2(home.path().c_str(), MNT_DETACH);
  }
  /// Writes `filler` until the file system takes no byte more.
  void fill_up() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
  }
  fs::path filler() const { return home.path() / "filler"; }
  TempDir home;
  bool mounted = false;
};

TEST(ServeAdmission, APauseThatCannotBeStoredIsAnErrorWithTheSystemsReason) {
  Subreaper subreaper;
  FullHome full;
  if (!full.mounted) GTEST_SKIP() << "no tmpfs mount here";
  Daemon d(full.home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  full.fill_up();

  ctl::SetAdmission pause;
  pause.mode = ctl::Admission::paused;
  pause.reason = "update";
  ASSERT_TRUE(c.send(pause));
  auto err = c.find<ctl::Error>();
  ASSERT_TRUE(err) << "a pause that was not stored was answered as done\n" << d.log();
  EXPECT_EQ(err->code, MachineCode::disk_full);
  EXPECT_NE(err->message.find("No space left on device"), std::string::npos) << err->message;
  EXPECT_NE(err->message.find("state.json"), std::string::npos) << err->message;
  EXPECT_FALSE(fs::exists(full.home.path() / "state.json"));
  EXPECT_EQ(slurp(full.home.path() / "state" / "audit.log").find("admission-off"),
            std::string::npos);

  // With room again the same request is stored and answered.
  fs::remove(full.filler());
  ASSERT_TRUE(c.send(pause));
  auto changed = c.find<ctl::AdmissionChanged>();
  ASSERT_TRUE(changed) << d.log();
  EXPECT_EQ(changed->mode, ctl::Admission::paused);
  EXPECT_NE(slurp(full.home.path() / "state.json").find("\"off\""), std::string::npos);
  // The pause that was stored is in the audit log, as the one that was not is not.
  EXPECT_NE(slurp(full.home.path() / "state" / "audit.log").find("admission-off"),
            std::string::npos);
}

}  // namespace
}  // namespace merovane::testing
