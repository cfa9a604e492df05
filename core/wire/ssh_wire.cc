#include "core/wire/ssh_wire.h"

#include <fcntl.h>

#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/readable_pipe.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/writable_pipe.hpp>
#include <fmt/format.h>

#include "core/sync/blocking.h"
#include "core/sys/error.h"
#include "core/wire/asio_stream.h"
#include "core/wire/mux_client.h"
#include "core/text/utf8.h"
#include "core/wire/ssh_process.h"
#include "core/wire/started_masters.h"

namespace merovane::core::wire {

namespace {

constexpr auto kWireTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Fault = tl::unexpected<TransportFault>;

TransportFault fault(std::uint8_t cls, std::string line) {
  TransportFault f;
  f.cls = cls;
  f.line = std::move(line);
  return f;
}

std::string lossy(std::string_view bytes) {
  return core::text::utf8_lossy(bytes);
}

// Master starts for one control socket take turns within the process: two links that dial the
// same worker at once would otherwise race to bind the same socket and report it stale to each
// other.
class MasterStarts {
 public:
  bool try_take(const std::string& socket) {
    std::lock_guard lock(mutex_);
    return busy_.insert(socket).second;
  }
  void give(const std::string& socket) {
    std::lock_guard lock(mutex_);
    busy_.erase(socket);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> busy_;
};

MasterStarts& master_starts() {
  static MasterStarts starts;
  return starts;
}

// One turn at starting a socket's master; given back when dropped, whatever ends the call.
class MasterTurn {
 public:
  explicit MasterTurn(std::string socket) : socket_(std::move(socket)) {}
  MasterTurn(const MasterTurn&) = delete;
  MasterTurn& operator=(const MasterTurn&) = delete;
  ~MasterTurn() {
    if (held_) master_starts().give(socket_);
  }
  asio::awaitable<void> take() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!master_starts().try_take(socket_)) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kWireTuple);
    }
    held_ = true;
  }

 private:
  std::string socket_;
  bool held_ = false;
};

// Makes sure the master is up: at most two attempts, plus one run over IPv4 for a LAN host that
// had no route. Returns nothing when it is up, else the fault that ends the dial.
asio::awaitable<tl::expected<void, TransportFault>> bring_up_master(const Dial& dial,
                                                                    const paths::Paths& paths,
                                                                    const std::filesystem::path& sock,
                                                                    SshSetup setup) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::vector<std::string> none;
    auto run = co_await establish(dial, paths, none, setup);
    if (!run) co_return Fault(run.error());
    std::string text = lossy(run->stderr_bytes);
    if (attempt == 0 && stale_control_socket(text)) {
      std::error_code ignored;
      std::filesystem::remove(sock, ignored);
      continue;
    }
    if (run->exit_code == 0) co_return tl::expected<void, TransportFault>{};
    if (retry_over_ipv4(dial.host, text)) {
      const std::vector<std::string> inet = {"AddressFamily=inet"};
      auto again = co_await establish(dial, paths, inet, setup);
      if (!again) co_return Fault(again.error());
      if (again->exit_code == 0) co_return tl::expected<void, TransportFault>{};
      co_return Fault(TransportFault::from_ssh(again->exit_code, lossy(again->stderr_bytes)));
    }
    co_return Fault(TransportFault::from_ssh(run->exit_code, text));
  }
  // Only reached when attempt 0 reported a stale socket and attempt 1 did too: attempt 1 never
  // makes that test, so the loop above always returns from it.
  co_return tl::expected<void, TransportFault>{};
}

}  // namespace

bool stale_control_socket(std::string_view stderr_text) {
  return stderr_text.find("already exists, disabling multiplexing") != std::string_view::npos;
}

bool retry_over_ipv4(std::string_view host, std::string_view stderr_text) {
  return is_lan_host(host) && reads_as_no_route(stderr_text);
}

asio::awaitable<tl::expected<MasterRun, TransportFault>> establish(
    const Dial& dial, const paths::Paths& paths, const std::vector<std::string>& extra,
    SshSetup setup) {
  auto opts = dial.master_opts(paths);
  if (!ride_only()) note_started_master(dial, paths);
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto argv = dial.ssh_command(opts);
  argv.push_back("true");
  auto run = co_await run_child(std::move(argv), ChildCapture::Stderr, setup.master_timeout);
  if (!run) {
    co_return Fault(fault(TransportFault::kOther,
                          fmt::format("ssh could not be started: {}",
                                      sys::errno_text(run.error().code))));
  }
  if (run->timed_out) {
    co_return Fault(fault(TransportFault::kMasterTimedOut, "master establishment timed out (15s)"));
  }
  co_return MasterRun{run->exit_code, std::move(run->output)};
}

namespace {

/// How long ending a master left behind may take.
constexpr std::chrono::milliseconds kLeftMasterExit{2000};

/// end_masters_left_behind for the blocking pool. (A named callable: g++ 12 mishandles lambdas
/// with captures made inside a coroutine.)
struct LeftMastersEnd {
  Dial dial;
  paths::Paths paths;
  void operator()() const { end_masters_left_behind(dial, paths, kLeftMasterExit); }
};

}  // namespace

struct SshWire::Pipes {
  asio::any_io_executor executor;
  std::optional<asio::readable_pipe> out;  // the remote standard output
  std::optional<asio::writable_pipe> in;   // the remote standard input
  sys::UniqueFd control;                   // holds the session on the master
};

SshWire::SshWire(std::unique_ptr<Pipes> pipes, std::shared_ptr<RelayWords> words)
    : pipes_(std::move(pipes)), words_(std::move(words)) {}

SshWire::~SshWire() = default;

asio::awaitable<tl::expected<std::unique_ptr<SshWire>, TransportFault>> SshWire::connect_dial(
    std::string program, Dial dial, paths::Paths paths, SshSetup setup) {
  if (auto why = dial.refusal()) co_return Fault(fault(TransportFault::kOther, *why));
  dial.ensure_alias_pin(paths);
  const auto sock = dial.control_socket(paths);
  // ssh binds the control socket in the run directory; without it there would be no master.
  std::error_code ignored;
  if (std::filesystem::create_directories(paths.run, ignored)) {
    std::filesystem::permissions(paths.run, std::filesystem::perms::owner_all, ignored);
  }

  const std::string command = remote_program_word(program) + " relay-stdio";
  // A master that is already up carries the session straight away: running `ssh` to make sure
  // of it first would cost a process start and a round trip on every dial. Only when no master
  // answers (none yet, a stale socket, one that refuses) does a master run follow, then the
  // session is asked for again and its answer decides.
  if (!ride_only() && !master_noted(sock)) {
    LeftMastersEnd left{dial, paths};
    co_await sync::run_blocking(std::move(left));
  }
  auto session = co_await mux::open_session(sock, command);
  if (!session && !ride_only()) {
    MasterTurn turn(sock.string());
    co_await turn.take();
    auto up = co_await bring_up_master(dial, paths, sock, setup);
    if (!up) co_return Fault(up.error());
    session = co_await mux::open_session(sock, command);
  }
  if (!session) co_return Fault(fault(TransportFault::kRelayExec, session.error()));

  auto ex = co_await asio::this_coro::executor;
  auto words = std::make_shared<RelayWords>();
  if (session->stderr_read) {
    start_words_pump(ex, session->stderr_read.release(), words);
  }
  auto pipes = std::make_unique<Pipes>();
  pipes->executor = ex;
  pipes->out.emplace(ex, session->stdout_read.release());
  pipes->in.emplace(ex, session->stdin_write.release());
  pipes->control = std::move(session->control);
  co_return std::unique_ptr<SshWire>(new SshWire(std::move(pipes), std::move(words)));
}

asio::any_io_executor SshWire::executor() { return pipes_->executor; }

asio::awaitable<IoResult> SshWire::read_some(std::span<std::uint8_t> buf) {
  if (!pipes_->out || !pipes_->out->is_open()) {
    co_return IoResult{make_error_code(StreamErrc::relay_stdout_gone), 0};
  }
  co_return co_await detail::read_some_of(*pipes_->out, buf);
}

asio::awaitable<IoResult> SshWire::write_some(std::span<const std::uint8_t> buf) {
  if (!pipes_->in || !pipes_->in->is_open()) {
    co_return IoResult{make_error_code(StreamErrc::relay_stdin_gone), 0};
  }
  co_return co_await detail::write_some_of(*pipes_->in, buf);
}

void SshWire::close_write() {
  asio::error_code ignored;
  if (pipes_->in) pipes_->in->close(ignored);
}

void SshWire::close_read() {
  asio::error_code ignored;
  if (pipes_->out) pipes_->out->close(ignored);
}

void SshWire::close() {
  close_read();
  close_write();
  pipes_->control.reset();
}

}  // namespace merovane::core::wire
