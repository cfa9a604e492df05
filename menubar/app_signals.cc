/*
 * Passes payload-free signals between processes as file renames in a private folder. post_signal
 * checks the folder, makes a temporary file there and renames it to the signal's name.
 * SignalListener watches the same folder, and its main-context source turns each rename into calls
 * of the handlers stored under that name. Both sides must agree on folder and suite, since these
 * alone form the address.
 */
#include "menubar/app_signals.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "menubar/settings_store.h"

namespace merovane::menubar {

namespace {

// Indexed by the enum's value, so the order must match Signal: quitApp is 2 and gives the third
// name. The names become file names that both processes compare.
constexpr std::array<std::string_view, 7> kSignalNames = {
    "settings", "openWindow", "quitApp", "quitAgent", "checkForUpdates", "updateAvailableChanged",
    "mirrorChanged"};

}  // namespace

std::string_view case_name(Signal signal) { return kSignalNames[static_cast<std::size_t>(signal)]; }

std::string signal_name(std::string_view suite, Signal signal) {
  return std::string(suite) + "." + std::string(case_name(signal));
}

std::filesystem::path default_signal_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored. The fallback carries the uid, so user 1000 gets
  // "/tmp/merovane-signals-1000" and users do not collide.
  if (run != nullptr && run[0] == '/') return std::filesystem::path(run) / "merovane-signals";
  return "/tmp/merovane-signals-" + std::to_string(::getuid());
}

// A returned string means refusal and none means the folder is usable, so callers test for a value
// to detect failure.
std::optional<std::string> prepare_signal_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "mkdir " + dir.string() + ": " + std::strerror(errno);
  }
  struct stat st {};
  // lstat does not follow a link, so a link fails the directory test below. The mask 077 refuses
  // any group or other bit: 0750 leaves 050.
  if (::lstat(dir.c_str(), &st) != 0) return "lstat " + dir.string() + ": " + std::strerror(errno);
  // Another user's folder (or a link to one) in a shared /tmp would let them post quit requests.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return dir.string() + " is not a private folder of this user - refusing to use it";
  }
  return std::nullopt;
}

std::optional<std::string> post_signal(const std::filesystem::path& dir, std::string_view suite,
                                       Signal signal) {
  if (auto bad = prepare_signal_dir(dir)) return bad;
  std::string name = signal_name(suite, signal);
  if (!is_plain_suite_name(name)) return "signal name " + name + " is not a file name";
  // The temporary file lies in the target folder so that the rename stays within one file system.
  // Its creation is not heard, because listeners watch only for files moved in.
  std::string tmpl = (dir / (".post-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return "mkstemp " + tmpl + ": " + std::strerror(errno);
  ::close(fd);
  // The rename replaces the file left by an earlier post, so the same signal can be posted again
  // without cleaning up.
  if (::rename(tmpl.c_str(), (dir / name).c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmpl.c_str());
    return "rename " + tmpl + ": " + std::strerror(err);
  }
  return std::nullopt;
}

SignalListener::SignalListener(GMainContext* context, std::filesystem::path dir, std::string suite)
    : context_(g_main_context_ref(context)), dir_(std::move(dir)), suite_(std::move(suite)) {}

SignalListener::~SignalListener() {
  // The source's callback holds a bare pointer to this listener, so it is detached before the
  // members, among them the inotify descriptor, go away.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  g_main_context_unref(context_);
}

bool SignalListener::listen(Signal signal, std::function<void()> handler) {
  // The watch is set up by the first call and shared by later ones. A failure leaves inotify_
  // empty, so the next call tries again.
  if (!inotify_) {
    if (prepare_signal_dir(dir_)) return false;
    core::sys::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return false;
    if (::inotify_add_watch(fd.get(), dir_.c_str(), IN_MOVED_TO) < 0) {
      return false;
    }
    inotify_ = std::move(fd);
    source_ = g_unix_fd_source_new(inotify_.get(), G_IO_IN);
    g_source_set_callback(
        source_,
        G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<SignalListener*>(data)->on_events();
          return G_SOURCE_CONTINUE;
        }),
        this, nullptr);
    g_source_attach(source_, context_);
  }
  handlers_[signal_name(suite_, signal)].push_back(std::move(handler));
  return true;
}

void SignalListener::on_events() {
  alignas(inotify_event) char buf[8192];
  // Names are gathered until the non-blocking descriptor is drained, and only then do handlers
  // run.
  std::vector<std::string> names;
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0 && (ev->mask & IN_MOVED_TO) != 0) names.emplace_back(ev->name);
      // Records vary in length: len counts the name with its zero padding, so a 16-byte header
      // with len 32 advances by 48.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  for (const auto& name : names) {
    auto it = handlers_.find(name);
    // Other suites may share the folder; their names have no entry here and are skipped.
    if (it == handlers_.end()) continue;
    auto copy = it->second;  // a handler may add listeners
    for (auto& h : copy) h();
  }
}

}  // namespace merovane::menubar
