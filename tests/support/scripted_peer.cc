// A stand-in worker daemon for the coordinator's link tests, run as an exec row's program (its
// only argument is "relay-stdio"). It reads its part from "$MEROVANE_HOME/peer.mode":
//   silent   welcome, then nothing, ever (it keeps running after its input ends)
//   skew     welcome offering protocol 2..3 only
//   refuse   an error message instead of a welcome
//   close    ends at once without a word
//   mute     reads the hello and never answers
//   beat     welcome, then a heartbeat every 50 ms reporting no jobs
//   jobs     the same reporting two running jobs; a job list names them both
// In the last two every job_list received appends a line to "$MEROVANE_HOME/peer.asks" and is
// answered with a job_listed.
//   fabric-near  like beat, with the capabilities "fabric" and "fabric:2" but not "fabric:1"
//   fabric       like beat, with "fabric:1"; a fabric_offer is answered as the first line of
//                "$MEROVANE_HOME/peer.fabric" says: "assign" (the bindings are the next lines,
//                "name port state [reason]", and every later heartbeat carries them), "error"
//                (an error message), or "refuse" and a reason. Every fabric_offer and fabric_up
//                appends "offer" or "up" and the names, comma-separated, to
//                "$MEROVANE_HOME/peer.fabric.log".
// A hostile worker fills what it sends as far as one frame allows, one way per mode:
//   flood-refusal  an error message of 1 MB of control characters instead of a welcome
//   flood-welcome  a welcome whose version and os are 500 kB each
//   flood-reasons  heartbeats (every 200 ms) with one refusal reason of 1 MB of control characters
//   many-reasons   heartbeats with 300,000 one-character reasons
//   many-fabric    heartbeats with 2,000 fabric services, each text 100 control characters
//   many-repos     heartbeats with 15,000 repositories named by control characters
//   flood-jobs     one running job; its job list holds one row whose command is 1 MB
//   many-jobs      one running job; its job list holds 5,000 running rows
// Every start appends "mode pid" as one line to "$MEROVANE_HOME/peer.starts".
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wire/codec.h"
#include "proto/control/control.h"
#include "proto/fabric.h"
#include "proto/repo_load.h"

namespace {

namespace ctl = merovane::proto::control;

bool read_exact(std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(0, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

/// Reads one whole frame: the lane byte and the payload after it; empty at the end of input.
std::vector<std::uint8_t> read_frame() {
  std::uint8_t head[4];
  if (!read_exact(head, 4)) return {};
  const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
  std::vector<std::uint8_t> rest(len);
  if (len == 0 || !read_exact(rest.data(), rest.size())) return {};
  return rest;
}

bool skip_frame() { return !read_frame().empty(); }

std::mutex send_mu;

void send(const ctl::Control& m) {
  std::lock_guard lock(send_mu);
  std::vector<std::uint8_t> out;
  if (!merovane::core::wire::codec::encode_control(m, out)) {
    static constexpr char kTooBig[] = "scripted peer: a message that does not encode\n";
    (void)!::write(2, kTooBig, sizeof kTooBig - 1);
    std::_Exit(3);
  }
  const std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) std::_Exit(0);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

ctl::Welcome welcome(std::uint32_t min, std::uint32_t max,
                     std::vector<std::string> caps = {}) {
  ctl::Welcome w;
  w.worker_id = "peer";
  w.worker_version = "9.9.9-peer";
  w.proto = {min, max};
  w.os = "peer-os";
  w.arch = "x86_64";
  w.caps = std::move(caps);
  return w;
}

/// The fabric part of the "fabric" mode: its script, and the bindings once assigned.
struct FabricScript {
  std::string answer;  // "assign", "error" or "refuse"
  std::string reason;
  std::vector<merovane::proto::fabric::FabricEntry> bindings;
  std::mutex mu;
  bool assigned = false;

  void load(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line)) {
      std::istringstream first(line);
      first >> answer;
      std::getline(first >> std::ws, reason);
    }
    while (std::getline(in, line)) {
      std::istringstream words(line);
      merovane::proto::fabric::FabricEntry e;
      std::string state, why;
      unsigned port = 0;
      if (!(words >> e.name >> port >> state)) continue;
      e.port = static_cast<std::uint16_t>(port);
      e.state = state == "up"     ? merovane::proto::fabric::FabricLinkState::up
                : state == "down" ? merovane::proto::fabric::FabricLinkState::down
                                  : merovane::proto::fabric::FabricLinkState::unknown;
      if (std::getline(words >> std::ws, why) && !why.empty()) e.reason = why;
      bindings.push_back(std::move(e));
    }
  }
};

std::string comma_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

void sleep_forever() {
  for (;;) ::pause();
}

// One frame holds at most 1 MiB; the rest of a flooded message fits in what is left.
constexpr std::size_t kFloodBytes = 1000000;

bool hostile(const std::string& mode) {
  return mode.rfind("flood-", 0) == 0 || mode.rfind("many-", 0) == 0;
}

void flood_heartbeat(const std::string& mode, ctl::Heartbeat& hb) {
  if (mode == "flood-reasons") hb.reasons = {std::string(kFloodBytes, '\x01')};
  if (mode == "many-reasons") hb.reasons.assign(300000, "\x1b");
  if (mode == "many-fabric") {
    merovane::proto::fabric::FabricEntry e;
    e.name = std::string(100, '\x02');
    e.reason = std::string(100, '\n');
    e.air = std::string(100, '\x7f');
    hb.fabric.assign(2000, e);
  }
  if (mode == "many-repos") {
    merovane::proto::repo::RepoLoad r;
    r.ident = "\x03\x04\x05";
    hb.repos.assign(15000, r);
  }
}

void flood_job_list(const std::string& mode, ctl::JobListed& listed) {
  merovane::proto::jobs::JobRow row;
  row.state = "running";
  row.argv0 = "make";
  if (mode == "flood-jobs") {
    row.job_id = "j1";
    row.argv0 = std::string(kFloodBytes, '\x01');
    listed.jobs.push_back(row);
  }
  if (mode == "many-jobs") {
    for (int i = 0; i < 5000; ++i) {
      row.job_id = "\x01" + std::to_string(i);
      listed.jobs.push_back(row);
    }
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char* home = std::getenv("MEROVANE_HOME");
  const std::string dir = home != nullptr ? home : ".";
  std::ifstream in(dir + "/peer.mode");
  std::string mode;
  in >> mode;
  std::ofstream(dir + "/peer.starts", std::ios::app) << mode << " " << ::getpid() << "\n";
  if (mode == "close") return 0;
  if (!skip_frame()) return 0;
  if (mode == "mute") sleep_forever();
  if (mode == "refuse" || mode == "flood-refusal") {
    ctl::Error e;
    e.code = merovane::proto::error::MachineCode::internal;
    e.message = mode == "refuse" ? "not today" : std::string(kFloodBytes, '\x01');
    send(e);
    sleep_forever();
  }
  if (mode == "skew") {
    send(welcome(2, 3));
    sleep_forever();
  }
  std::vector<std::string> caps;
  if (mode == "fabric-near") caps = {"fabric", "fabric:2", "notes:1"};
  if (mode == "fabric") caps = {"notes:1", "fabric:1"};
  ctl::Welcome hello_back = welcome(1, 1, caps);
  if (mode == "flood-welcome") {
    hello_back.worker_version = std::string(kFloodBytes / 2, 'v');
    hello_back.os = std::string(kFloodBytes / 2, '\x1b');
  }
  send(hello_back);
  if (mode == "silent") {
    // Input ends when the coordinator lets go; this peer does not notice.
    std::vector<std::uint8_t> sink(4096);
    while (::read(0, sink.data(), sink.size()) > 0) {
    }
    sleep_forever();
  }
  const bool busy = mode == "jobs" || mode == "flood-jobs" || mode == "many-jobs";
  static FabricScript fabric;
  if (mode == "fabric") fabric.load(dir + "/peer.fabric");
  std::thread([dir, mode] {
    for (;;) {
      std::vector<std::uint8_t> frame = read_frame();
      if (frame.empty()) std::_Exit(0);
      if (frame[0] != 0) continue;
      auto message = merovane::core::wire::codec::decode_control(
          std::span<const std::uint8_t>(frame).subspan(1));
      if (!message) continue;
      if (auto* offer = std::get_if<ctl::FabricOffer>(&*message)) {
        std::vector<std::string> names;
        for (const auto& s : offer->services) names.push_back(s.name);
        std::ofstream(dir + "/peer.fabric.log", std::ios::app) << "offer " << comma_names(names) << "\n";
        if (fabric.answer == "assign") {
          ctl::FabricAssigned assigned;
          assigned.air_id = offer->air_id;
          {
            std::lock_guard lock(fabric.mu);
            assigned.bindings = fabric.bindings;
            fabric.assigned = true;
          }
          assigned.band = {1, 65535};
          send(assigned);
        } else if (fabric.answer == "refuse") {
          ctl::FabricRefused refused;
          refused.code = merovane::proto::error::MachineCode::fabric_refused;
          refused.reason = fabric.reason;
          send(refused);
        } else {
          ctl::Error e;
          e.code = merovane::proto::error::MachineCode::internal;
          e.message = "no fabric here";
          send(e);
        }
        continue;
      }
      if (auto* up = std::get_if<ctl::FabricUp>(&*message)) {
        std::ofstream(dir + "/peer.fabric.log", std::ios::app) << "up " << comma_names(up->names) << "\n";
        continue;
      }
      if (!std::holds_alternative<ctl::JobList>(*message)) continue;
      std::ofstream(dir + "/peer.asks", std::ios::app) << "job_list\n";
      ctl::JobListed listed;
      flood_job_list(mode, listed);
      for (const char* id : {"j1", "j2"}) {
        if (mode != "jobs") break;
        merovane::proto::jobs::JobRow row;
        row.job_id = id;
        row.state = "running";
        row.argv0 = "make";
        listed.jobs.push_back(row);
      }
      send(listed);
    }
  }).detach();
  ctl::Heartbeat hb;
  hb.slots = 2;
  hb.jobs_running = mode == "jobs" ? 2 : busy ? 1 : 0;
  flood_heartbeat(mode, hb);
  for (std::uint64_t seq = 1;; ++seq) {
    hb.seq = seq;
    {
      std::lock_guard lock(fabric.mu);
      if (fabric.assigned) hb.fabric = fabric.bindings;
    }
    send(hb);
    std::this_thread::sleep_for(std::chrono::milliseconds(hostile(mode) ? 200 : 50));
  }
}
