#include "menubar/command_runner.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sys/process.h"
#include "core/text/utf8.h"

namespace merovane::menubar {

namespace {

using core::sys::UniqueFd;

constexpr std::array<std::string_view, 12> kAllowedVerbs = {
    "on", "off", "pause", "machine", "adopt", "discover", "setup", "evict", "shim", "update",
    "status", "key"};
constexpr std::array<std::string_view, 2> kAllowedCoordinatorVerbs = {"install", "uninstall"};

bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/// A write to a pipe whose reader is gone must fail with EPIPE, not end the app: SIGPIPE is
/// blocked on this thread for the call and a pending one is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

/// One stream of the child: its pipe end, the bytes kept, and the watch on it.
struct Stream {
  UniqueFd fd;
  GSource* source = nullptr;
  std::string kept;

  void unwatch() {
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
      source = nullptr;
    }
  }
  /// Reads what the pipe holds now, keeping at most `cap` bytes in all; false at its end.
  bool drain(std::size_t cap) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
        kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;  // end of file, or an error that ends the stream alike
    }
  }
};

struct Invocation : std::enable_shared_from_this<Invocation> {
  GLibLoop* loop = nullptr;
  core::sys::Child child;
  Stream out, err;
  UniqueFd in;
  std::string in_pending;
  GSource* in_source = nullptr;
  GSource* exit_source = nullptr;
  TimerId deadline = 0;
  bool timed_out = false;
  std::size_t cap = 0;
  ResultCallback done;
  std::shared_ptr<Invocation> self;  // kept alive by its sources until the end

  void drop_source(GSource*& s) {
    if (s != nullptr) {
      g_source_destroy(s);
      g_source_unref(s);
      s = nullptr;
    }
  }

  void feed_stdin() {
    while (!in_pending.empty()) {
      ssize_t n = write_no_sigpipe(in.get(), in_pending.data(), in_pending.size());
      if (n > 0) {
        in_pending.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;  // the watch calls again when there is room
      in_pending.clear();  // the child closed its input: what it did not take is dropped
    }
    drop_source(in_source);
    in.reset();
  }

  void finish() {
    out.unwatch();
    err.unwatch();
    drop_source(in_source);
    drop_source(exit_source);
    loop->cancel(deadline);
    // Only what the pipes hold now: a grandchild holding them open must not stall the call.
    if (out.fd) out.drain(cap);
    if (err.fd) err.drain(cap);
    auto status = child.wait(core::sys::Reap::now);
    int code = 0;
    if (status) {
      code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
    CommandResult result{code, core::text::utf8_lossy(out.kept), core::text::utf8_lossy(err.kept)};
    if (timed_out) {
      result.status = 124;
      result.err = "timed out";
    }
    ResultCallback callback = std::move(done);
    auto keep = std::move(self);
    if (callback) callback(std::move(result));
  }
};

gboolean on_stream(gint, GIOCondition, gpointer data) {
  auto* pair = static_cast<std::pair<Invocation*, Stream*>*>(data);
  Stream& s = *pair->second;
  if (!s.drain(pair->first->cap)) {
    // End of this stream: stop watching; the descriptor stays until the call ends.
    g_source_unref(s.source);
    s.source = nullptr;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void watch_stream(Invocation& inv, Stream& s, GMainContext* context) {
  set_nonblocking(s.fd.get());
  s.source = g_unix_fd_source_new(s.fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  auto* data = new std::pair<Invocation*, Stream*>(&inv, &s);
  g_source_set_callback(s.source, G_SOURCE_FUNC(on_stream), data, [](gpointer d) {
    delete static_cast<std::pair<Invocation*, Stream*>*>(d);
  });
  g_source_attach(s.source, context);
}

}  // namespace

bool is_allowed_verb(std::string_view verb) {
  for (auto v : kAllowedVerbs) {
    if (v == verb) return true;
  }
  return false;
}

bool is_allowed_coordinator_verb(std::string_view verb) {
  for (auto v : kAllowedCoordinatorVerbs) {
    if (v == verb) return true;
  }
  return false;
}

RunnerPlaces RunnerPlaces::current() {
  RunnerPlaces places;
  places.app = AppBundle::current();
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    places.home = pw->pw_dir;
  }
  return places;
}

std::vector<std::filesystem::path> candidates(const RunnerPlaces& places, std::string_view name) {
  std::vector<std::filesystem::path> list;
  auto helper = places.app.helper(name);
  if (helper) list.push_back(*helper);
  // An app inside its host uses only the host's copy when there is one.
  if (helper && places.app.host() && executable_file(*helper)) return list;
  if (!places.home.empty()) list.push_back(places.home / ".local" / "bin" / std::string(name));
  for (const auto& dir : places.system_dirs) list.push_back(dir / std::string(name));
  return list;
}

bool is_self(const RunnerPlaces& places, const std::filesystem::path& path) {
  if (places.app.executable.empty()) return false;
  struct stat a {}, b {};
  if (::lstat(path.c_str(), &a) != 0 || ::lstat(places.app.executable.c_str(), &b) != 0) {
    return false;
  }
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

std::optional<std::filesystem::path> first_tool(const RunnerPlaces& places,
                                                const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    if (executable_file(p) && !is_self(places, p)) return p;
  }
  return std::nullopt;
}

ProcessRunner::ProcessRunner(GLibLoop& loop, RunnerPlaces places, RunnerLimits limits)
    : loop_(loop), places_(std::move(places)), limits_(limits) {}

bool ProcessRunner::client_installed() const {
  return first_tool(places_, candidates(places_, "merovane")).has_value();
}

bool ProcessRunner::coordinator_in_helpers() const {
  auto helper = places_.app.helper("merovane-coordinator");
  return helper && executable_file(*helper);
}

void ProcessRunner::run(std::vector<std::string> args, std::optional<std::string> stdin_text,
                        ResultCallback done) {
  if (args.empty() || !is_allowed_verb(args.front())) {
    loop_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  auto tool = first_tool(places_, candidates(places_, "merovane"));
  if (!tool) {
    loop_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  BootDuration limit = args.front() == "status" ? limits_.status : limits_.other;
  std::vector<std::string> full = {"--via", "app"};
  full.insert(full.end(), args.begin(), args.end());
  invoke(*tool, full, std::move(stdin_text), limit, std::move(done));
}

void ProcessRunner::run_coordinator(std::vector<std::string> args, ResultCallback done) {
  auto tool = first_tool(places_, candidates(places_, "merovane-coordinator"));
  if (!tool || args.empty() || !is_allowed_coordinator_verb(args.front())) {
    loop_.post([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  invoke(*tool, args, std::nullopt, limits_.other, std::move(done));
}

void ProcessRunner::invoke(const std::filesystem::path& binary,
                           const std::vector<std::string>& args,
                           std::optional<std::string> stdin_text, BootDuration limit,
                           ResultCallback done) {
  core::sys::LaunchOptions launch;
  launch.argv.push_back(binary.string());
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.in = stdin_text ? core::sys::Stdio::pipe() : core::sys::Stdio::null();
  launch.out = core::sys::Stdio::pipe();
  launch.err = core::sys::Stdio::pipe();
  // Its own group, so the limit ends the child and whatever it started alike.
  launch.group = core::sys::ProcessGroup::new_group;
  // A launch waits for the child's exec: that wait happens on a thread of its own, never on
  // the main loop. The child comes back to the main context through an idle source.
  GMainContext* context = g_main_context_ref(loop_.context());
  std::weak_ptr<int> alive = alive_;
  auto resume = [this, alive, stdin_text = std::move(stdin_text), limit,
                 done = std::move(done)](core::sys::SysResult<core::sys::Child> child) mutable {
    if (alive.expired()) {
      // The runner is gone: nobody waits for this child any more.
      if (child) {
        (void)child->signal_group(SIGKILL);
        child->detach();
      }
      return;
    }
    if (!child) {
      done(CommandResult{127, "", child.error().text()});
      return;
    }
    watch(std::move(*child), std::move(stdin_text), limit, std::move(done));
  };
  // The hand-over slot: the thread fills it under its lock, the main context empties it under
  // the same lock, so the child is handed across with a visible ordering.
  struct Handover {
    std::mutex mu;
    std::optional<core::sys::SysResult<core::sys::Child>> child;
    std::function<void(core::sys::SysResult<core::sys::Child>)> resume;
  };
  auto slot = std::make_shared<Handover>();
  slot->resume = std::move(resume);
  // Made here, before the thread starts: the callback reads it on the main context.
  auto* posted = new std::shared_ptr<Handover>(slot);
  std::thread([launch = std::move(launch), context, slot, posted]() {
    {
      std::lock_guard lock(slot->mu);
      slot->child.emplace(core::sys::launch(launch));
    }
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          auto& handover = **static_cast<std::shared_ptr<Handover>*>(data);
          std::optional<core::sys::SysResult<core::sys::Child>> child;
          {
            std::lock_guard lock(handover.mu);
            child = std::move(handover.child);
            handover.child.reset();
          }
          if (child) handover.resume(std::move(*child));
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<std::shared_ptr<Handover>*>(data); });
    g_source_attach(src, context);
    g_source_unref(src);
    g_main_context_unref(context);
  }).detach();
}

void ProcessRunner::watch(core::sys::Child child, std::optional<std::string> stdin_text,
                          BootDuration limit, ResultCallback done) {
  auto inv = std::make_shared<Invocation>();
  inv->self = inv;
  inv->loop = &loop_;
  inv->cap = limits_.max_stream_bytes;
  inv->done = std::move(done);
  inv->out.fd = child.take_stdout();
  inv->err.fd = child.take_stderr();
  inv->in = child.take_stdin();
  inv->child = std::move(child);
  GMainContext* context = loop_.context();

  watch_stream(*inv, inv->out, context);
  watch_stream(*inv, inv->err, context);
  if (inv->in) {
    set_nonblocking(inv->in.get());
    inv->in_pending = *stdin_text + "\n";
    inv->in_source = g_unix_fd_source_new(inv->in.get(),
                                          static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR));
    g_source_set_callback(
        inv->in_source,
        G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<Invocation*>(data)->feed_stdin();
          return G_SOURCE_CONTINUE;  // feed_stdin drops the source once done
        }),
        inv.get(), nullptr);
    g_source_attach(inv->in_source, context);
  }

  inv->exit_source = g_unix_fd_source_new(inv->child.pidfd(), G_IO_IN);
  g_source_set_callback(
      inv->exit_source,
      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<Invocation*>(data)->finish();
        return G_SOURCE_REMOVE;
      }),
      inv.get(), nullptr);
  g_source_attach(inv->exit_source, context);

  std::weak_ptr<Invocation> weak = inv;
  inv->deadline = loop_.after(limit, [weak] {
    auto strong = weak.lock();
    if (!strong || !strong->child.owned()) return;
    strong->timed_out = true;
    (void)strong->child.signal_group(SIGKILL);
  });
}

}  // namespace merovane::menubar
