// A stand-in worker daemon for the coordinator's link tests, run as an exec row's program (its
// only argument is "relay-stdio"). It reads its part from "$MEROVANE_HOME/peer.mode":
//   silent   welcome, then nothing, ever (it keeps running after its input ends)
//   skew     welcome offering protocol 2..3 only
//   refuse   an error message instead of a welcome
//   close    ends at once without a word
//   mute     reads the hello and never answers
//   beat     welcome, then a heartbeat every 50 ms
// Every start appends "mode pid" as one line to "$MEROVANE_HOME/peer.starts".
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/codec.h"
#include "proto/control/control.h"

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

/// Skips one whole frame of the input (the hello).
bool skip_frame() {
  std::uint8_t head[4];
  if (!read_exact(head, 4)) return false;
  const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
  std::vector<std::uint8_t> rest(len);
  return read_exact(rest.data(), rest.size());
}

void send(const ctl::Control& m) {
  std::vector<std::uint8_t> out;
  if (!merovane::core::wire::codec::encode_control(m, out)) std::_Exit(3);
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

ctl::Welcome welcome(std::uint32_t min, std::uint32_t max) {
  ctl::Welcome w;
  w.worker_id = "peer";
  w.worker_version = "9.9.9-peer";
  w.proto = {min, max};
  w.os = "peer-os";
  w.arch = "x86_64";
  return w;
}

void sleep_forever() {
  for (;;) ::pause();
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
  if (mode == "refuse") {
    ctl::Error e;
    e.code = merovane::proto::error::MachineCode::internal;
    e.message = "not today";
    send(e);
    sleep_forever();
  }
  if (mode == "skew") {
    send(welcome(2, 3));
    sleep_forever();
  }
  send(welcome(1, 1));
  if (mode == "silent") {
    // Input ends when the coordinator lets go; this peer does not notice.
    std::vector<std::uint8_t> sink(4096);
    while (::read(0, sink.data(), sink.size()) > 0) {
    }
    sleep_forever();
  }
  ctl::Heartbeat hb;
  hb.slots = 1;
  for (std::uint64_t seq = 1;; ++seq) {
    hb.seq = seq;
    send(hb);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
