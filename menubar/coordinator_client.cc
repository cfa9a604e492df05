#include "menubar/coordinator_client.h"

#include "core/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log/log.h"
#include "proto/ui.h"

namespace merovane::menubar {

namespace {

using core::sys::UniqueFd;

constexpr std::string_view kFrameLogTarget = "merovane_menubar::mirror";

// A frame refused is a picture the user does not get: it is said in the log, where a fleet that
// went blank can be traced to it.
void log_oversize_frame(std::size_t bytes, std::size_t limit) {
  MV_WARN(kFrameLogTarget, "a UI frame longer than the limit was refused - no picture from it",
          {{"bytes_at_least", static_cast<std::uint64_t>(bytes)},
           {"limit", static_cast<std::uint64_t>(limit)}});
}

}  // namespace

std::string mirror_notes::schema_note(std::uint32_t received) {
  return "The coordinator speaks UI schema " + std::to_string(received) + "; this app expects " +
         std::to_string(kExpectedSchema) + " - " + std::string(core::platform::kPlatform.app_update);
}

bool ClientClock::sleep(BootDuration length, int stop_fd) {
  pollfd stop{stop_fd, POLLIN, 0};
  BootDuration deadline = now() + length;
  for (;;) {
    int n = wait(std::span<pollfd>(&stop, 1), deadline);
    if (n > 0) return false;
    if (n == 0 && now() >= deadline) return true;
  }
}

BootDuration BootClock::now() { return boot_now(); }

int BootClock::wait(std::span<pollfd> fds, std::optional<BootDuration> deadline) {
  std::vector<pollfd> set(fds.begin(), fds.end());
  UniqueFd timer;
  if (deadline) {
    timer.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer) {
      itimerspec spec{};
      auto ns = std::max(deadline->count(), std::int64_t{1});
      spec.it_value.tv_sec = ns / 1000000000;
      spec.it_value.tv_nsec = ns % 1000000000;
      ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
      set.push_back(pollfd{timer.get(), POLLIN, 0});
    }
  }
  for (;;) {
    for (auto& p : set) p.revents = 0;
    int timeout = -1;
    if (deadline && !timer) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
      timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
    }
    int n = ::poll(set.data(), set.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = set[i].revents;
      if (set[i].revents != 0) ++ready;
    }
    if (ready > 0) return ready;
    if (deadline && now() >= *deadline) return 0;
  }
}

CoordinatorClient::CoordinatorClient(std::shared_ptr<ClientClock> clock, ClientTimings timings,
                                     std::function<std::string()> socket_path)
    : clock_(std::move(clock)),
      timings_(timings),
      socket_path_(std::move(socket_path)),
      channel_(std::make_shared<MirrorEvents>()),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CoordinatorClient::~CoordinatorClient() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
  }
  channel_->close();
}

std::shared_ptr<MirrorEvents> CoordinatorClient::events() {
  if (pumping_.exchange(true)) {
    auto closed = std::make_shared<MirrorEvents>();
    closed->close();
    return closed;
  }
  thread_ = std::thread([this] { core::telemetry::run_guarded([this] { pump(); }); });
  return channel_;
}

std::string CoordinatorClient::default_socket_path() {
  if (const char* env = std::getenv("MEROVANE_COORD_SOCKET"); env != nullptr && *env != '\0') {
    return env;
  }
  // Where the coordinator beside this app listens: the same rule it resolves its own run folder
  // by (MEROVANE_HOME, else HOME). A session without HOME still has the user's own home, which is
  // what a service manager gives the coordinator it starts.
  if (auto paths = core::paths::Paths::resolve_coordinator()) {
    return paths->coordinator_socket().string();
  }
  std::optional<std::string> home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  const char* xdg_state = std::getenv("XDG_STATE_HOME");
  auto paths = core::paths::Paths::resolve_coordinator_from(
      std::nullopt, home,
      xdg_state != nullptr ? std::optional<std::string>(xdg_state) : std::nullopt);
  return paths ? paths->coordinator_socket().string() : "/.merovane/run/coord.sock";
}

void CoordinatorClient::emit(MirrorEvent event) { channel_->publish(std::move(event)); }

void CoordinatorClient::pump() {
  BootDuration backoff = timings_.backoff_first;
  for (;;) {
    const std::string path = socket_path_();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      emit(MirrorEvent::down(std::string(mirror_notes::kNotRunning)));
      if (!clock_->sleep(timings_.no_socket_retry, stop_fd_.get())) return;
      continue;
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool connected = false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd && path.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, path.data(), path.size());
      int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc == 0) {
        connected = true;
      } else if (errno == EINPROGRESS || errno == EAGAIN) {
        // A listener whose backlog is full keeps the attempt pending: give it the connect
        // timeout, then count it as refused.
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop_fd_.get(), POLLIN, 0}};
        int n = clock_->wait(std::span<pollfd>(p, 2), clock_->now() + timings_.connect_timeout);
        if (p[1].revents != 0) return;
        if (n > 0 && (p[0].revents & POLLOUT) != 0) {
          int err = 0;
          socklen_t len = sizeof err;
          connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
      }
    }
    if (!connected) {
      fd.reset();
      emit(MirrorEvent::down(std::string(mirror_notes::kRefused)));
      if (!clock_->sleep(backoff, stop_fd_.get())) return;
      backoff = std::min(backoff * 2, timings_.backoff_cap);
      continue;
    }

    if (!serve_connection(fd.get())) return;
    fd.reset();
    emit(MirrorEvent::down(std::string(mirror_notes::kLinkLost)));
    if (!clock_->sleep(timings_.after_loss, stop_fd_.get())) return;
    backoff = timings_.backoff_first;
  }
}

bool CoordinatorClient::serve_connection(int fd) {
  const BootDuration watchdog_at = clock_->now() + timings_.no_picture;
  // The focus line, always unfocused: the coordinator then streams at its slow cadence.
  proto::ui::UiCmd focus;
  focus.on = false;
  const std::string line = proto::ui::ui_cmd_json(focus) + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);

  bool picture = false;   // a schema-1 frame arrived, or the no-picture note was given
  bool warned = false;    // one format note per connection
  bool skipping = false;  // dropping the rest of a line cut at the buffer limit
  std::string buffer;
  std::vector<char> chunk(timings_.read_chunk);

  auto take_line = [&](std::string_view text) {
    if (text.size() > timings_.max_buffer) {  // no frame is this long
      log_oversize_frame(text.size(), timings_.max_buffer);
      return;
    }
    std::optional<UiSnapshot> frame = proto::ui::read_ui_frame(text);
    if (!frame) {
      if (!warned) {
        MV_WARN(kFrameLogTarget, "a UI frame that does not decode was refused",
                {{"bytes", static_cast<std::uint64_t>(text.size())}});
        emit(MirrorEvent::down(std::string(mirror_notes::kNewerFormat)));
      }
      warned = true;
      return;
    }
    if (frame->schema != kExpectedSchema) {
      if (!warned) {
        MV_WARN(kFrameLogTarget, "a UI frame of another schema was refused",
                {{"schema", static_cast<std::uint64_t>(frame->schema)}});
        emit(MirrorEvent::down(mirror_notes::schema_note(frame->schema)));
      }
      warned = true;
      return;
    }
    picture = true;
    emit(MirrorEvent::picture(std::move(*frame)));
  };

  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    std::optional<BootDuration> deadline;
    if (!picture) deadline = watchdog_at;
    int n = clock_->wait(std::span<pollfd>(p, 2), deadline);
    if (p[1].revents != 0) return false;
    if (n == 0) {
      if (!picture && clock_->now() >= watchdog_at) {
        picture = true;
        emit(MirrorEvent::down(std::string(mirror_notes::kNoPicture)));
      }
      continue;
    }
    ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An error or the end of the stream ends the link; the no-picture watch ends with it, so a
    // link lost before its tenth second never also reports a silent coordinator.
    if (got <= 0) return true;
    std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    if (skipping) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) continue;
      data.remove_prefix(nl + 1);
      skipping = false;
    }
    buffer.append(data);
    std::size_t start = 0;
    for (;;) {
      auto nl = buffer.find('\n', start);
      if (nl == std::string::npos) break;
      take_line(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > timings_.max_buffer) {
      // A line this long is no frame: drop it whole, through its newline.
      log_oversize_frame(buffer.size(), timings_.max_buffer);
      buffer.clear();
      skipping = true;
    }
  }
}

}  // namespace merovane::menubar
