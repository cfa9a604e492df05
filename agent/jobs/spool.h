#pragma once
// A job's output lives in two capped, append-only files of its directory, `out.log` and
// `err.log`, each owned by a Spool. An OutputPump copies one output stream of the job process
// into one spool. Pumps write to disk only: a client that reads slowly never slows the job, it
// reads the spool from its own byte offset at its own pace.
//
// Reading a spool (streaming a job's lane to a client):
//
//   std::uint64_t offset = from_seq;                 // a byte offset into the file
//   for (;;) {
//     auto bytes = spool->read_at(offset, 49152);   // whole appends only, never past `written`
//     if (!bytes) break;                            // file gone or I/O error: end the lane
//     if (!bytes->empty()) { send(*bytes); offset += bytes->size(); continue; }
//     if (spool->ended()) break;                    // no byte will ever come past `offset`
//     co_await spool->wait_beyond(offset);          // new bytes, or the end of the output
//   }
//
// `written` is the lane's next sequence number, `dropped` its truncated count. A spool ends when
// the pump that fills it has ended (end of stream, or aborted by the job's waiter); a spool that
// no pump fills (a pseudo-terminal job's `err.log`, a recovered job's files) is ended from the
// start. The job's waiter publishes the outcome only after every pump of the job has ended, so a
// reader that saw the outcome finds its spools ended.

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/sync/notifier.h"
#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::jobs {

/// One capped output file of a job, shared by the job entry, its pump, its waiter and every
/// reader. All members are safe to call from any thread.
class Spool {
 public:
  /// The most bytes any spool of the daemon stores: 256 MiB.
  static constexpr std::uint64_t kCap = 268'435'456;

  /// A spool of `path` with nothing written and no file work done. The default one has no file
  /// at all: every append fails and reads past 0 fail.
  Spool() = default;
  explicit Spool(std::filesystem::path path, std::uint64_t cap = kCap);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  /// The error code of create_at when a directory that holds anything stands under the name
  /// (or something came back under it): the caller moves it aside and tries again.
  static constexpr int kSpoolTreeError = EEXIST;

  /// Makes the spool file `path` afresh as the entry `path.filename()` of the directory open as
  /// `dirfd`: whatever stands under the name (a file a previous run left, a link, a FIFO, an
  /// empty directory) is removed without being opened or followed, and a new file is created
  /// exclusively (0666 before the umask). A directory holding anything is never removed here:
  /// kSpoolTreeError, with nothing changed. The spool keeps that descriptor as its writer
  /// (and its running readers' handle): the file is never opened by name again while the spool
  /// is filled. `path` is what readers of an ended spool open. `cap` is kCap in the daemon;
  /// tests lower it.
  static core::sys::SysResult<std::shared_ptr<Spool>> create_at(int dirfd,
                                                                const std::filesystem::path& path,
                                                                std::uint64_t cap = kCap);
  /// The spool of a file a previous daemon wrote: `written` is its size (0 when it is missing or
  /// not a regular file within the cap: a link is not followed), nothing is opened, and the
  /// spool is ended. Never fails.
  static std::shared_ptr<Spool> open_existing(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t cap() const { return cap_; }

  // Writer side (the pump).

  /// Stores what fits under the cap and counts the rest in `dropped` (success either way). A
  /// spool of create_at writes the file it created, whatever happens to its name: one removed
  /// meanwhile (a check every 64 writes, the first one included, tells it once) goes on through
  /// the open file, and readers keep reading it, after the end as well. Any other spool opens its
  /// file on the first append, without creating it, and fails when that check finds it unlinked.
  /// Fails when the file cannot be opened or written; `written` then stays.
  core::sys::SysResult<void> append(std::string_view bytes);
  /// Adds to `dropped`; the first dropped byte logs a warning.
  void count_dropped(std::uint64_t n);
  /// Records that storing failed with `why` (the job's verdict becomes unknown); logged once,
  /// with the system's reason.
  void mark_failed(const core::sys::SysError& why);
  /// No byte will be appended any more: wakes every reader. Idempotent.
  void finish();

  // Reader side.

  /// The stored bytes from `offset`, at most `max` of them and never past `written`; empty when
  /// `offset` is at or past `written` (no file is opened then). Errors when the file cannot be
  /// opened or read; the spool is unchanged.
  core::sys::SysResult<std::string> read_at(std::uint64_t offset, std::size_t max);
  /// The same bytes read straight into `into`, which is resized to hold exactly them (emptied
  /// when there are none): the bytes are copied once, from the file, and a buffer that already
  /// held as many bytes is neither reallocated nor zero-filled. On an error `into` is empty.
  core::sys::SysResult<void> read_into(std::uint64_t offset, std::size_t max,
                                       std::vector<std::uint8_t>& into);
  /// Completes once `written` is beyond `offset` or the spool has ended, at once when that is
  /// already so. Cancellable like any Asio operation (for instance with `||` and a timer).
  asio::awaitable<void> wait_beyond(std::uint64_t offset);
  /// Calls `listener` on the appending thread after every append that stored bytes and once
  /// after the spool has ended, until the subscription is dropped. For a reader that waits on
  /// several things at once; the listener must be short (hand a token to the reader, no more).
  [[nodiscard]] core::sync::Subscription on_change(std::function<void()> listener) const {
    return notify_.on_notify(std::move(listener));
  }
  /// True once no byte will be appended any more.
  bool ended() const { return notify_.closed(); }
  /// True once an append failed.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  /// Bytes stored so far: the lane's next sequence number. Only grows, and only after the bytes
  /// are in the file. Changed by append only (tests may set it on a spool without a file).
  std::atomic<std::uint64_t> written{0};
  /// Bytes refused because of the cap: the lane's truncated count.
  std::atomic<std::uint64_t> dropped{0};

 private:
  std::filesystem::path path_;
  std::uint64_t cap_ = kCap;
  std::mutex writer_mu_;
  core::sys::UniqueFd writer_;
  /// Made by create_at: its writer is the file it created, and is never reopened by name.
  bool created_ = false;
  std::mutex reader_mu_;
  core::sys::UniqueFd reader_;
  std::atomic<std::uint64_t> appends_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> removed_told_{false};
  core::sync::Notifier notify_;

  /// True when the writer's file has no name left (removed while open). Under writer_mu_.
  bool writer_removed() const;
  /// How many bytes from `offset` (at most `max`) are stored: 0 at or past `written`.
  std::size_t readable(std::uint64_t offset, std::size_t max) const;
  /// Reads exactly `len` stored bytes from `offset` into `dst` through the read handle.
  core::sys::SysResult<void> pread_exact(std::uint64_t offset, char* dst, std::size_t len);
};

/// Copies one output stream of a job process (a pipe, or a pseudo-terminal's controller side)
/// into a spool until the stream ends, then finishes the spool. When an append fails the pump
/// marks the spool failed and keeps reading and discarding, so the job is never blocked on a full
/// pipe. A read error ends the copy quietly (a pseudo-terminal reports EIO once the job's side
/// has closed).
class OutputPump {
 public:
  /// Starts the pump on its own strand of `ex`; the pump owns `stream` and keeps a share of
  /// `spool` until it ends.
  static std::shared_ptr<OutputPump> start(const asio::any_io_executor& ex,
                                           core::sys::UniqueFd stream, std::shared_ptr<Spool> spool);

  /// Completes once the pump has ended.
  asio::awaitable<void> wait_done();
  bool done() const;
  /// Ends the copy without waiting for the end of the stream (a grandchild may hold it open);
  /// what was stored stays. The pump is done shortly after. Dropping the handle does not abort.
  void abort();

  struct Impl;
  explicit OutputPump(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace merovane::agent::jobs
