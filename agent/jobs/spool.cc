#include "agent/jobs/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "core/fs/untrusted_read.h"
#include "core/log/log.h"

namespace merovane::agent::jobs {
namespace {

using core::sys::SysError;
using core::sys::UniqueFd;

constexpr std::string_view kSpoolTarget = "merovaned::jobs::spool";
constexpr std::size_t kPumpBuffer = 65536;
/// Every 64th write looks at the link count, so a deleted spool is noticed while the job runs.
constexpr std::uint64_t kUnlinkCheckEvery = 64;

}  // namespace

Spool::Spool(std::filesystem::path path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {}

core::sys::SysResult<std::shared_ptr<Spool>> Spool::create_at(int dirfd,
                                                              const std::filesystem::path& path,
                                                              std::uint64_t cap) {
  const std::string name = path.filename().string();
  // A re-run of a job id finds what the last run left under the name: unlinking never opens a
  // FIFO nor follows a link, and a hard link to someone's file loses only this name. A tree
  // is never removed here, on a start's path: its size is the job's to decide (kSpoolTreeError).
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno != EISDIR) return core::sys::last_error("unlink", path.string());
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (errno != ENOTEMPTY && errno != EEXIST) return core::sys::last_error("rmdir", path.string());
      return tl::unexpected(SysError{"rmdir", path.string(), kSpoolTreeError,
                                     "a directory holding files is in its place"});
    }
  }
  // Read and write: a reader of the running spool reads through a duplicate of this handle.
  UniqueFd fd(::openat(dirfd, name.c_str(),
                       O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return core::sys::last_error("open", path.string());
  auto spool = std::make_shared<Spool>(path, cap);
  spool->writer_ = std::move(fd);
  spool->created_ = true;
  return spool;
}

std::shared_ptr<Spool> Spool::open_existing(const std::filesystem::path& path) {
  auto spool = std::make_shared<Spool>(path, kCap);
  // The job owned the file: only a regular file within the cap is replayed, never what a link
  // under the name points at.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= spool->cap_) {
    spool->written.store(static_cast<std::uint64_t>(st.st_size), std::memory_order_release);
  }
  spool->finish();
  return spool;
}

core::sys::SysResult<void> Spool::append(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  const std::uint64_t stored = written.load(std::memory_order_acquire);
  if (stored >= cap_) {
    count_dropped(n);
    return {};
  }
  const std::uint64_t room = cap_ - stored;
  std::string_view take = bytes.substr(0, static_cast<std::size_t>(std::min(n, room)));
  {
    std::lock_guard lock(writer_mu_);
    // The file this spool created is gone from under it (an ended spool): never another by name.
    if (!writer_ && created_) return tl::unexpected(SysError{"write", path_.string(), EBADF});
    if (!writer_) {
      // The running job can replace its spool: a pipe under the name fails the append instead
      // of stopping the pump until someone reads it, and a link is not written through.
      writer_.reset(
          ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!writer_) return core::sys::last_error("open", path_.string());
    }
    std::string_view rest = take;
    while (!rest.empty()) {
      ssize_t w = ::write(writer_.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        auto failed = core::sys::last_error("write", path_.string());
        // What a short write put in the file is output like any other: readers are told it
        // now, as a reattach after a restart replays it from the file.
        if (const std::size_t landed = take.size() - rest.size(); landed > 0) {
          written.fetch_add(landed, std::memory_order_acq_rel);
          notify_.notify();
        }
        return failed;
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (appends_.fetch_add(1, std::memory_order_acq_rel) % kUnlinkCheckEvery == 0 &&
        writer_removed()) {
      if (!created_) {
        return tl::unexpected(SysError{"spool file was unlinked", path_.string(), ENOENT});
      }
      // Removed under the running job (its directory, or the whole jobs folder, by a user's
      // clean-up): the file this spool made lives on through its descriptor, and so do its
      // running readers, so the output still reaches its clients and the verdict stands.
      if (!removed_told_.exchange(true, std::memory_order_acq_rel)) {
        MV_WARN(kSpoolTarget,
                "spool file removed while the job runs - its output goes on in the open file",
                {{"path", path_.string()}});
      }
    }
  }
  written.fetch_add(take.size(), std::memory_order_acq_rel);
  if (n > room) count_dropped(n - room);
  notify_.notify();
  return {};
}

void Spool::count_dropped(std::uint64_t n) {
  if (dropped.fetch_add(n, std::memory_order_acq_rel) == 0 && n > 0) {
    MV_WARN(kSpoolTarget, "spool cap reached - further output is dropped and counted",
            {{"spool", path_.string()}, {"cap_bytes", cap_}});
  }
}

void Spool::mark_failed(const core::sys::SysError& why) {
  if (!failed_.exchange(true, std::memory_order_acq_rel)) {
    MV_ERROR(kSpoolTarget, "spool append failed - draining the pipe, verdict will be quarantined",
             {{"path", path_.string()}, {"error", why.text()}});
  }
}

void Spool::finish() {
  if (notify_.closed()) return;
  notify_.close();
  // Listeners hear of the end too; they look at ended() after the close, so they see it.
  notify_.notify();
  // The table keeps finished jobs for replay, for up to a day: an ended spool holds no
  // descriptor, or every finished job would keep its files open until the janitor drops it.
  std::lock_guard reading(reader_mu_);
  std::lock_guard writing(writer_mu_);
  if (created_ && writer_removed()) {
    // No name leads to the output any more: the open file is the only way to it, and readers
    // still behind keep it until the janitor drops the job.
    if (!reader_) reader_.reset(::fcntl(writer_.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    reader_.reset();
  }
  writer_.reset();
}

bool Spool::writer_removed() const {
  struct stat st {};
  return writer_ && ::fstat(writer_.get(), &st) == 0 && st.st_nlink == 0;
}

std::size_t Spool::readable(std::uint64_t offset, std::size_t max) const {
  const std::uint64_t stored = written.load(std::memory_order_acquire);
  if (offset >= stored) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(max, stored - offset));
}

core::sys::SysResult<void> Spool::pread_exact(std::uint64_t offset, char* dst, std::size_t len) {
  std::lock_guard lock(reader_mu_);
  // A running job's spool keeps its reader open for the streamers that follow it; an ended one
  // opens the file for this read only (see finish).
  UniqueFd once;
  if (!reader_) {
    // A spool still being filled is read through its writer's file, never through the name.
    std::lock_guard writing(writer_mu_);
    if (writer_ && created_) reader_.reset(::fcntl(writer_.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (!reader_) {
    // Whatever the job left under the name: a link is not followed, a pipe not waited on, and
    // only a regular file is read.
    auto opened =
        core::fs::open_untrusted(path_, {.max_bytes = SIZE_MAX, .follow_last_link = false});
    if (!opened) return tl::unexpected(core::fs::untrusted_read_error(path_, opened.error()));
    (ended() ? once : reader_) = std::move(opened->fd);
  }
  const int fd = once ? once.get() : reader_.get();
  std::size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, dst + got, len - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::sys::last_error("read", path_.string());
    // The file is shorter than what was stored in it: someone truncated it.
    if (r == 0) return tl::unexpected(SysError{"read", path_.string(), EIO});
    got += static_cast<std::size_t>(r);
  }
  return {};
}

core::sys::SysResult<std::string> Spool::read_at(std::uint64_t offset, std::size_t max) {
  const std::size_t len = readable(offset, max);
  if (len == 0) return std::string();
  std::string out(len, '\0');
  if (auto ok = pread_exact(offset, out.data(), len); !ok) return tl::unexpected(ok.error());
  return out;
}

core::sys::SysResult<void> Spool::read_into(std::uint64_t offset, std::size_t max,
                                            std::vector<std::uint8_t>& into) {
  const std::size_t len = readable(offset, max);
  into.resize(len);
  if (len == 0) return {};
  auto ok = pread_exact(offset, reinterpret_cast<char*>(into.data()), len);
  if (!ok) into.clear();
  return ok;
}

asio::awaitable<void> Spool::wait_beyond(std::uint64_t offset) {
  for (;;) {
    // The version is taken before the check, so an append between the two is not missed.
    const std::uint64_t seen = notify_.version();
    if (written.load(std::memory_order_acquire) > offset || notify_.closed()) co_return;
    co_await notify_.wait_change(seen);
  }
}

struct OutputPump::Impl {
  Impl(const asio::any_io_executor& ex, UniqueFd fd, std::shared_ptr<Spool> s)
      : strand(asio::make_strand(ex)), stream(strand), spool(std::move(s)) {
    stream.assign(fd.release());
  }
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor stream;
  std::shared_ptr<Spool> spool;
  std::atomic<bool> aborted{false};
  core::sync::Notifier done;
};

namespace {

/// Finishes the pump however its task ends, even when the runtime drops it unfinished.
struct PumpEnd {
  std::shared_ptr<OutputPump::Impl> pump;
  ~PumpEnd() {
    asio::error_code ignored;
    pump->stream.close(ignored);
    pump->spool->finish();
    pump->spool.reset();
    pump->done.close();
  }
};

asio::awaitable<void> run_pump(std::shared_ptr<OutputPump::Impl> pump) {
  PumpEnd end{pump};
  // Not zero-filled: every byte of it is read into before it is used.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPumpBuffer);
  bool storing = true;
  while (!pump->aborted.load(std::memory_order_acquire)) {
    auto [ec, n] = co_await pump->stream.async_read_some(
        asio::buffer(buffer.get(), kPumpBuffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    if (!storing) continue;
    if (auto appended = pump->spool->append(std::string_view(buffer.get(), n)); !appended) {
      // Keep reading and discarding: the job must not block on a pipe nobody empties.
      pump->spool->mark_failed(appended.error());
      storing = false;
    }
  }
}

}  // namespace

std::shared_ptr<OutputPump> OutputPump::start(const asio::any_io_executor& ex, UniqueFd stream,
                                              std::shared_ptr<Spool> spool) {
  auto impl = std::make_shared<Impl>(ex, std::move(stream), std::move(spool));
  asio::co_spawn(impl->strand, run_pump(impl), core::telemetry::log_panics());
  return std::make_shared<OutputPump>(std::move(impl));
}

asio::awaitable<void> OutputPump::wait_done() {
  for (;;) {
    const std::uint64_t seen = impl_->done.version();
    if (impl_->done.closed()) co_return;
    co_await impl_->done.wait_change(seen);
  }
}

bool OutputPump::done() const { return impl_->done.closed(); }

void OutputPump::abort() {
  impl_->aborted.store(true, std::memory_order_release);
  // The descriptor belongs to the pump's strand; closing it there cancels the pending read.
  asio::post(impl_->strand, [impl = impl_] {
    asio::error_code ignored;
    impl->stream.close(ignored);
  });
}

}  // namespace merovane::agent::jobs
