#pragma once

// The byte stream to a worker's daemon through ssh: a relay session opened on the worker's
// ControlMaster (started here when needed) that runs the daemon program's `relay-stdio` verb.
//
//   auto wire = co_await SshWire::connect_dial("merovaned", dial, paths);
//   if (!wire) { log(wire.error().text()); ... }            // a TransportFault
//   auto words = (*wire)->words();                          // why the link ended, later
//   ... build the multiplexer over std::move(*wire) ...

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/paths.h"
#include "core/wire/dial.h"
#include "core/wire/ssh_words.h"
#include "core/wire/stream.h"
#include "core/wire/wire_error.h"

namespace merovane::core::wire {

namespace mux {
struct Session;
}

/// Settings of a dial that tests change; the defaults are the coordinator's.
struct SshSetup {
  /// How long one master run of `ssh` may take before it is killed (class 4).
  std::chrono::milliseconds master_timeout = std::chrono::seconds(15);
};

/// The finished master run of `establish`.
struct MasterRun {
  /// The exit code when `ssh` exited normally; none when a signal ended it.
  std::optional<int> exit_code;
  /// Its error output, as it came.
  std::string stderr_bytes;
};

/// Runs `ssh` once with the dial's master options, `extra` options and the remote command
/// "true", to start or reach the ControlMaster: the run's end, or class 4 when it takes longer
/// than the setup's limit (the child is killed), or class 8 when `ssh` cannot be started.
asio::awaitable<tl::expected<MasterRun, TransportFault>> establish(
    const Dial& dial, const paths::Paths& paths, const std::vector<std::string>& extra,
    SshSetup setup = {});

/// True when ssh's error output says the control socket is stale.
bool stale_control_socket(std::string_view stderr_text);

/// True when a LAN host failed with "no route to host" or "host is down": worth one more run
/// over IPv4.
bool retry_over_ipv4(std::string_view host, std::string_view stderr_text);

/// One relay session through an ssh master: its standard input is the write side of the
/// stream, its standard output the read side; its standard error feeds `words()`. Dropping it
/// closes the pipes and the control connection, which ends the session; the master stays up
/// for its persistence time.
class SshWire final : public ByteStream {
 public:
  /// Pins the id and opens a session running `program relay-stdio` on the dial's master: on the
  /// master already up when one answers, else on one brought up here (never with
  /// `MEROVANE_SSH_RIDE_ONLY` set: then only a running master serves). `program` is the daemon
  /// program's path as the roster names it, unquoted: a plain path goes to the remote shell as
  /// it is, anything else single-quoted, so nothing in it runs. A dial whose host, jump host or
  /// id could be read as an option is refused (class 8) before any `ssh` runs. No time limit of
  /// its own: callers bound the whole call.
  static asio::awaitable<tl::expected<std::unique_ptr<SshWire>, TransportFault>> connect_dial(
      std::string program, Dial dial, paths::Paths paths, SshSetup setup = {});

  ~SshWire() override;

  /// The tail of the session's error output, shared with the pump that fills it.
  std::shared_ptr<RelayWords> words() const { return words_; }

  asio::any_io_executor executor() override;
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override;
  void close_write() override;
  void close_read() override;
  void close() override;

 private:
  struct Pipes;
  SshWire(std::unique_ptr<Pipes> pipes, std::shared_ptr<RelayWords> words);

  std::unique_ptr<Pipes> pipes_;
  std::shared_ptr<RelayWords> words_;
};

}  // namespace merovane::core::wire
