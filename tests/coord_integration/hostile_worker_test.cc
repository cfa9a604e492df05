// A compromised worker against the built coordinator: it may answer with as much as it likes, in
// its repair script's output, its ssh error output, its texts and its lists. The coordinator's
// memory and log stay small, and the app keeps getting pictures of the honest workers.
#include <signal.h>

#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/live_map.h"
#include "core/config/workers.h"
#include "core/wire/dial.h"
#include "menubar/coordinator_client.h"
#include "tests/coord_integration/forced_worker.h"
#include "tests/support/line_client.h"
#include "tests/support/process.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace merovane::coord {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using merovane::testing::eventually;
using merovane::testing::LineClient;
using merovane::testing::TempDir;

/// The most memory the coordinator may ever have held, and the most it may have logged.
constexpr std::uint64_t kRssBound = 100ull << 20;
constexpr std::uint64_t kLogBound = 1ull << 20;

/// The size of a file; nothing when it cannot be read, which a bound must not pass as zero.
std::optional<std::uint64_t> bytes_on_disk(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

/// A long log's start and end, for a failure's message: the end shows how far the floods got.
std::string log_ends(const std::string& log) {
  constexpr std::size_t kEach = 3000;
  if (log.size() <= 2 * kEach) return log;
  return log.substr(0, kEach) + "\n[...]\n" + log.substr(log.size() - kEach);
}

bool holds_control_character(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

/// `merovane-coordinator serve` on a home of its own, ended when it goes.
class Coordinator {
 public:
  Coordinator(const fs::path& home, const fs::path& logs) : logs_(logs) {
    pid_ = testing::start_coordinator(home, logs);
  }
  ~Coordinator() { merovane::testing::stop_child(pid_); }
  pid_t pid() const { return pid_; }
  std::string log() const {
    return merovane::testing::slurp(logs_ / "coord.out") + merovane::testing::slurp(logs_ / "coord.err");
  }
  /// Whether both logs can be read and hold less than `kLogBound` together.
  ::testing::AssertionResult logs_small() const {
    const auto out = bytes_on_disk(logs_ / "coord.out");
    const auto err = bytes_on_disk(logs_ / "coord.err");
    if (!out || !err) return ::testing::AssertionFailure() << "the logs cannot be read";
    if (*out + *err >= kLogBound) {
      return ::testing::AssertionFailure() << "the logs hold " << *out + *err << " bytes";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  fs::path logs_;
  pid_t pid_ = -1;
};

// ---- A worker whose repair answer, or whose ssh error output, has no end ----

/// What the hostile worker's sshd runs in place of every command: the coordinator's master
/// start ("true"), its repair script ("sh -c ...") and its relay (the real one, which finds no
/// daemon, so every link ends at once and the coordinator turns to repairing it).
constexpr const char* kHostileCommand = R"sh(#!/bin/sh
d=$(dirname "$0")
case "$SSH_ORIGINAL_COMMAND" in
  true)
    if [ -s "$d/master.bytes" ]; then
      head -c "$(cat "$d/master.bytes")" /dev/zero | tr '\0' '\033' >&2
    fi
    exit 0;;
  "sh -c "*)
    n=$(cat "$d/repair.bytes")
    case "$(cat "$d/repair.kind")" in
      said) printf 'verdict=restart rc=1 said='; head -c "$n" /dev/zero | tr '\0' '\007'; echo;;
      noverdict) yes "$(printf 'no verdict \033[2J here')" | head -c "$n";;
      *) echo 'verdict=absent rc=1 said=no service and no unit file';;
    esac
    exit 0;;
  *) exec sh -c "$SSH_ORIGINAL_COMMAND";;
esac
)sh";

struct RepairFlood {
  const char* name;
  const char* repair_kind;     // "said", "noverdict" or "honest"
  std::uint64_t repair_bytes;  // of every repair answer
  std::uint64_t master_bytes;  // of the master start's error output
  const char* awaited;         // the log line that says the flood has been taken in, and how often
  std::size_t times;
};

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HostileWorkerTest, RepairAnswersAndSshErrorsWithoutEndKeepTheCoordinatorSmall) {
  // Far past the 64 KiB kept of each, and what took the coordinator to gigabytes; the full
  // 1.5 GB was run by hand (see the notes), which takes longer than a test should.
  constexpr std::uint64_t kFlood = 256ull << 20;
  // The third repair of an outage spends its budget and records the incident; a worker whose
  // master start floods never gets as far as a repair (every session outlasts a quick end), so
  // there the floods of three session starts are awaited.
  constexpr const char* kSpent = "daemon repair: budget spent, a person is needed";
  const RepairFlood cases[] = {
      {"one said of 256 MiB of control characters", "said", kFlood, 0, kSpent, 1},
      {"256 MiB without a verdict", "noverdict", kFlood, 0, kSpent, 1},
      {"256 MiB of ssh error output at each master start", "honest", 0, kFlood,
       "mirror link down", 3},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path home = tmp / "h";
    const fs::path worker = tmp / "w";
    fs::create_directories(home);
    fs::create_directories(worker);
    merovane::testing::write_text(worker / "repair.kind", c.repair_kind);
    merovane::testing::write_text(worker / "repair.bytes", std::to_string(c.repair_bytes));
    merovane::testing::write_text(worker / "master.bytes", std::to_string(c.master_bytes));
    testing::ForcedCommandWorker sshd(home, worker, kHostileCommand);
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    Coordinator coord(home, tmp.path());
    ASSERT_TRUE(eventually([&] { return occurrences(coord.log(), c.awaited) >= c.times; },
                           std::chrono::seconds(180)))
        << c.name << "\n" << log_ends(coord.log());

    const auto peak_kb = merovane::testing::peak_rss_kb(coord.pid());
    ASSERT_TRUE(peak_kb) << c.name << ": no peak memory reading of the coordinator";
    EXPECT_LT(*peak_kb * 1024, kRssBound) << c.name;
    EXPECT_TRUE(coord.logs_small()) << c.name;

    // The incident, as the app gets it in every frame.
    int fd = merovane::testing::connect_unix(home / "run/coord.sock");
    ASSERT_GE(fd, 0) << c.name;
    LineClient client(fd);
    auto line = client.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line) << c.name;
    EXPECT_LT(line->size(), 64u * 1024) << c.name;
    const json frame = json::parse(*line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(frame.is_discarded()) << c.name;
    for (const auto& w : frame.value("workers", json::array())) {
      const std::string reason = w.value("down_reason", "");
      EXPECT_LE(reason.size(), kWorkerTextBytes) << c.name;
      EXPECT_FALSE(holds_control_character(reason)) << c.name;
    }
    if (c.awaited != kSpent) continue;
    std::string detail;
    for (const auto& latch : frame.value("latches", json::array())) {
      if (latch.value("key", "") == "daemon:w1") detail = latch.value("detail", "");
    }
    EXPECT_NE(detail.find("service manager: "), std::string::npos) << c.name << ": " << detail;
    EXPECT_LE(detail.size(), 3 * kWorkerTextBytes) << c.name;
    EXPECT_FALSE(holds_control_character(detail)) << c.name;
  }
}

// ---- Workers whose texts and lists fill whole frames, beside honest ones ----

/// The newest picture the app's own reader of the coordinator socket has handed on.
class AppPictures {
 public:
  explicit AppPictures(std::string sock)
      : client_(std::make_shared<menubar::BootClock>(), menubar::ClientTimings{},
                [sock] { return sock; }),
        events_(client_.events()) {
    sub_ = events_->on_publish([this] {
      auto e = events_->get();
      if (!e || e->kind != menubar::MirrorEvent::Kind::snapshot) return;
      std::lock_guard lock(mu_);
      latest_ = e->snapshot;
    });
  }
  ~AppPictures() { sub_.reset(); }
  std::shared_ptr<const menubar::UiSnapshot> latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  menubar::CoordinatorClient client_;
  std::shared_ptr<menubar::MirrorEvents> events_;
  std::mutex mu_;
  std::shared_ptr<const menubar::UiSnapshot> latest_;
  core::sync::Subscription sub_;
};

const menubar::WorkerView* view_of(const menubar::UiSnapshot& s, const std::string& id) {
  for (const auto& w : s.workers) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

std::vector<const menubar::RunningView*> running_of(const menubar::UiSnapshot& s,
                                                    const std::string& id) {
  std::vector<const menubar::RunningView*> out;
  if (!s.running) return out;
  for (const auto& r : *s.running) {
    if (r.worker == id) out.push_back(&r);
  }
  return out;
}

/// Every text of a worker's view and of its running rows.
std::vector<std::string> texts_of(const menubar::UiSnapshot& s, const menubar::WorkerView& w) {
  std::vector<std::string> out(w.reasons.begin(), w.reasons.end());
  for (const auto* t : {&w.version, &w.down_reason, &w.os, &w.veto}) out.push_back(t->value_or(""));
  for (const auto& f : w.fabric.value_or(std::vector<menubar::FabricEntryView>{})) {
    out.insert(out.end(), {f.name, f.state, f.reason.value_or("")});
  }
  for (const auto& r : w.repos.value_or(std::vector<menubar::RepoLoadView>{})) out.push_back(r.ident);
  for (const auto* r : running_of(s, w.id)) {
    out.insert(out.end(), {r->job_id, r->argv0, r->repo.value_or(""), r->state.value_or("")});
  }
  return out;
}

struct FloodingWorker {
  const char* mode;  // the scripted peer's mode, also the worker's id
  /// The picture shows what this worker sent (cut to size).
  std::function<bool(const menubar::UiSnapshot&, const menubar::WorkerView&)> shown;
};

TEST(HostileWorkerTest, WorkersFloodingTextsAndListsLeaveThePicturesOfTheOthers) {
  auto live = [](const menubar::WorkerView& w) { return w.link == "live"; };
  auto count = [](std::size_t n) { return n == kWorkerListRows; };
  const FloodingWorker cases[] = {
      {"flood-refusal",
       [](const menubar::UiSnapshot&, const menubar::WorkerView& w) {
         return w.down_reason && w.down_reason->rfind("handshake: ", 0) == 0 &&
                w.down_reason->find("\\u{1}\\u{1}") != std::string::npos;
       }},
      {"flood-welcome",
       [&](const menubar::UiSnapshot&, const menubar::WorkerView& w) {
         return live(w) && w.version && w.version->rfind("vvv", 0) == 0 && w.os &&
                w.os->rfind("\\u{1b}", 0) == 0;
       }},
      {"flood-reasons",
       [&](const menubar::UiSnapshot&, const menubar::WorkerView& w) {
         return live(w) && w.reasons.size() == 1;
       }},
      {"many-reasons",
       [&](const menubar::UiSnapshot&, const menubar::WorkerView& w) {
         return live(w) && count(w.reasons.size());
       }},
      {"many-fabric",
       [&](const menubar::UiSnapshot&, const menubar::WorkerView& w) {
         return live(w) && w.fabric && count(w.fabric->size());
       }},
      {"many-repos",
       [&](const menubar::UiSnapshot&, const menubar::WorkerView& w) {
         return live(w) && w.repos && count(w.repos->size());
       }},
      {"flood-jobs",
       [&](const menubar::UiSnapshot& s, const menubar::WorkerView& w) {
         return live(w) && running_of(s, w.id).size() == 1;
       }},
      {"many-jobs",
       [&](const menubar::UiSnapshot& s, const menubar::WorkerView& w) {
         return live(w) && count(running_of(s, w.id).size());
       }},
  };
  const std::vector<std::string> honest = {"honest-a", "honest-b"};

  TempDir tmp;
  const fs::path home = tmp / "h";
  std::string roster = "schema = 1\n";
  auto row = [&](const std::string& id, const std::string& mode) {
    const fs::path peer_home = tmp / "peers" / id;
    fs::create_directories(peer_home);
    merovane::testing::write_text(peer_home / "peer.mode", mode + "\n");
    roster += fmt::format(
        "\n[[worker]]\nid = \"{}\"\ntransport = \"exec\"\nmerovaned = \"{}\"\nhome = \"{}\"\n"
        "fabric = true\n",
        id, COORD_PEER_PATH, peer_home.string());
  };
  for (const auto& id : honest) row(id, "beat");
  for (const auto& c : cases) row(c.mode, c.mode);
  fs::create_directories(home);
  merovane::testing::write_text(home / "workers.toml", roster);

  Coordinator coord(home, tmp.path());
  AppPictures app((home / "run/coord.sock").string());

  // The workers the picture does not show as expected yet.
  auto missing = [&](const menubar::UiSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& id : honest) {
      const auto* w = view_of(s, id);
      if (w == nullptr || w->link != "live") out.push_back(id);
    }
    for (const auto& c : cases) {
      const auto* w = view_of(s, c.mode);
      if (w == nullptr || !c.shown(s, *w)) out.push_back(c.mode);
    }
    return out;
  };
  std::shared_ptr<const menubar::UiSnapshot> picture;
  EXPECT_TRUE(eventually(
      [&] {
        picture = app.latest();
        return picture && missing(*picture).empty();
      },
      std::chrono::seconds(90)))
      << (picture ? "the picture does not show: " + fmt::format("{}", fmt::join(missing(*picture), ", "))
                  : "the app got no picture at all")
      << "\n" << coord.log().substr(0, 4000);
  ASSERT_TRUE(picture);
  for (const auto& w : picture->workers) {
    for (const auto& t : texts_of(*picture, w)) {
      EXPECT_LE(t.size(), kWorkerTextBytes) << w.id;
      EXPECT_FALSE(holds_control_character(t)) << w.id << ": " << t.substr(0, 40);
    }
  }
  // One frame as it goes over the socket: far below the 4 MiB line the app takes.
  int fd = merovane::testing::connect_unix(home / "run/coord.sock");
  ASSERT_GE(fd, 0);
  LineClient client(fd);
  auto line = client.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  EXPECT_LT(line->size(), 1u << 20);
  EXPECT_TRUE(coord.logs_small());
}

}  // namespace
}  // namespace merovane::coord
