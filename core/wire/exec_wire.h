#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/sys/process.h"
#include "core/wire/ssh_words.h"
#include "core/wire/stream.h"
#include "core/wire/wire_error.h"

namespace merovane::core::wire {

/// The byte stream to a local relay child: its standard input is the write side, its standard
/// output the read side; its standard error feeds `words()` and still goes where ours goes. The
/// child is always reaped:
/// dropping the stream closes both pipes, kills the child if it still runs and waits for it.
class ExecWire final : public ByteStream {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  /// Starts `program` (searched on PATH when it has no slash) with `args`, no shell involved,
  /// with `envs` set on top of our own environment. Fails with `Io` when it cannot start (no
  /// such program, not executable, no pipes); no child is left behind then.
  static tl::expected<std::unique_ptr<ExecWire>, WireError> spawn(asio::any_io_executor executor,
                                                                  const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const Env& envs = {});

  ~ExecWire() override;

  pid_t pid() const { return child_->pid(); }
  /// What the child said on its standard error: why the link ended, read when it has.
  std::shared_ptr<RelayWords> words() const { return words_; }

  asio::any_io_executor executor() override;
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult> read_some2(std::span<std::uint8_t> head,
                                       std::span<std::uint8_t> body) override;
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buf) override;
  asio::awaitable<IoResult> write_some2(std::span<const std::uint8_t> head,
                                        std::span<const std::uint8_t> body) override;
  void close_write() override;
  void close_read() override;
  void close() override;

 private:
  struct Pipes;
  ExecWire(std::unique_ptr<sys::Child> child, std::unique_ptr<Pipes> pipes,
           std::shared_ptr<RelayWords> words);

  std::unique_ptr<sys::Child> child_;
  std::unique_ptr<Pipes> pipes_;
  std::shared_ptr<RelayWords> words_;
};

}  // namespace merovane::core::wire
