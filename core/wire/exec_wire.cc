#include "core/wire/exec_wire.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/readable_pipe.hpp>
#include <asio/writable_pipe.hpp>

#include "core/sys/unique_fd.h"
#include "core/wire/asio_stream.h"

extern char** environ;

namespace merovane::core::wire {

struct ExecWire::Pipes : PipePairStream<asio::readable_pipe, asio::writable_pipe> {
  using PipePairStream::PipePairStream;
};

namespace {

// Our environment with each of `envs` set (replacing a variable of the same name).
std::vector<std::string> child_environment(const ExecWire::Env& envs) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : envs) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : envs) out.push_back(k + "=" + v);
  return out;
}

WireError errno_error(int code) { return WireError::from_io(std::error_code(code, std::system_category())); }

}  // namespace

tl::expected<std::unique_ptr<ExecWire>, WireError> ExecWire::spawn(
    asio::any_io_executor executor, const std::string& program,
    const std::vector<std::string>& args, const Env& envs) {
  sys::LaunchOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = child_environment(envs);
  options.in = sys::Stdio::pipe();
  options.out = sys::Stdio::pipe();
  // Its standard error is kept for the link's end (it says why, in the relay's own words) and
  // passed on to ours; it starts with default signal handling and nothing blocked, whatever we
  // ignore.
  options.err = sys::Stdio::pipe();
  auto child = sys::launch(options);
  if (!child) return tl::unexpected(errno_error(child.error().code));
  sys::UniqueFd in_write = child->take_stdin();
  sys::UniqueFd out_read = child->take_stdout();
  auto words = std::make_shared<RelayWords>();
  if (sys::UniqueFd err_read = child->take_stderr()) {
    start_words_pump(executor, err_read.release(), words, STDERR_FILENO);
  }
  auto pipes = std::make_unique<Pipes>(asio::readable_pipe(executor, out_read.release()),
                                       asio::writable_pipe(executor, in_write.release()));
  auto owned = std::make_unique<sys::Child>(std::move(*child));
  return std::unique_ptr<ExecWire>(
      new ExecWire(std::move(owned), std::move(pipes), std::move(words)));
}

ExecWire::ExecWire(std::unique_ptr<sys::Child> child, std::unique_ptr<Pipes> pipes,
                   std::shared_ptr<RelayWords> words)
    : child_(std::move(child)), pipes_(std::move(pipes)), words_(std::move(words)) {}

ExecWire::~ExecWire() {
  pipes_->close();
  // Refused only when it has already been reaped, which nothing but this does; an exited
  // (zombie) child takes the signal harmlessly and the wait below reaps it either way.
  auto killed = child_->signal(SIGKILL);
  (void)killed;
  (void)sys::wait_child(*child_);
}

asio::any_io_executor ExecWire::executor() { return pipes_->executor(); }
asio::awaitable<IoResult> ExecWire::read_some(std::span<std::uint8_t> buf) {
  return pipes_->read_some(buf);
}
asio::awaitable<IoResult> ExecWire::read_some2(std::span<std::uint8_t> head,
                                               std::span<std::uint8_t> body) {
  return pipes_->read_some2(head, body);
}
asio::awaitable<IoResult> ExecWire::write_some(std::span<const std::uint8_t> buf) {
  return pipes_->write_some(buf);
}
asio::awaitable<IoResult> ExecWire::write_some2(std::span<const std::uint8_t> head,
                                                std::span<const std::uint8_t> body) {
  return pipes_->write_some2(head, body);
}
void ExecWire::close_write() { pipes_->close_write(); }
void ExecWire::close_read() { pipes_->close_read(); }
void ExecWire::close() { pipes_->close(); }

}  // namespace merovane::core::wire
