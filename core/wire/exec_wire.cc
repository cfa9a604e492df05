#include "core/wire/exec_wire.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return tl::unexpected(errno_error(errno));
  sys::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return tl::unexpected(errno_error(errno));
  sys::UniqueFd out_read(out[0]), out_write(out[1]);

  std::vector<std::string> env = child_environment(envs);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  // The child starts with default signal handling and nothing blocked, whatever we ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp reports a failed exec itself and reaps that child.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(errno_error(rc));

  in_read.reset();
  out_write.reset();
  auto pipes = std::make_unique<Pipes>(asio::readable_pipe(executor, out_read.release()),
                                       asio::writable_pipe(executor, in_write.release()));
  return std::unique_ptr<ExecWire>(new ExecWire(pid, std::move(pipes)));
}

ExecWire::ExecWire(pid_t pid, std::unique_ptr<Pipes> pipes) : pid_(pid), pipes_(std::move(pipes)) {}

ExecWire::~ExecWire() {
  pipes_->close();
  // Killing an exited (zombie) child is harmless; the wait below reaps it either way.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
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
