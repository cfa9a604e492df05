#pragma once
// The app's only reader of the fleet mirror. One thread of its own connects to the
// coordinator's socket, writes the focus line, reads UI frames one JSON line at a time, and
// hands the main thread a stream of events through a latest-value channel: a new picture, or a
// note saying why there is none. It never gives up; every wait is on the boot clock.
//
//   CoordinatorClient client;
//   auto events = client.events();            // starts the thread
//   auto sub = events->on_publish([&] { loop.post(...); });
//   std::optional<MirrorEvent> newest = events->get();

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/platform_words.h"
#include "core/sync/watch.h"
#include "core/sys/unique_fd.h"
#include "menubar/main_loop.h"
#include "menubar/ui_contract.h"

namespace merovane::menubar {

/// A new picture of the fleet, or why there is none.
struct MirrorEvent {
  enum class Kind : std::uint8_t { snapshot, down };
  Kind kind = Kind::down;
  std::shared_ptr<const UiSnapshot> snapshot;  ///< `snapshot` only
  std::string note;                            ///< `down` only

  static MirrorEvent picture(UiSnapshot s) {
    return {Kind::snapshot, std::make_shared<const UiSnapshot>(std::move(s)), {}};
  }
  static MirrorEvent down(std::string text) { return {Kind::down, nullptr, std::move(text)}; }
};

/// Holds only the newest undelivered event: a slow main thread skips pictures, never queues them.
using MirrorEvents = core::sync::Watch<std::optional<MirrorEvent>>;

namespace mirror_notes {
inline constexpr std::string_view kNotRunning = "mirror not running (merovane-coordinator install)";
inline constexpr std::string_view kRefused = "mirror socket refused the connection";
inline constexpr std::string_view kLinkLost = "mirror link lost - reconnecting";
inline constexpr std::string_view kNoPicture =
    "mirror connected but has sent no picture for 10 s - run merovane doctor";
inline const std::string kNewerFormat =
    "The coordinator is speaking a newer format - " +
    std::string(core::platform::kPlatform.app_update);
/// "The coordinator speaks UI schema <n>; this app expects 1 - update Merovane.app" (on the
/// Mac; elsewhere the platform's way to update)
std::string schema_note(std::uint32_t received);
}  // namespace mirror_notes

/// The client thread's clock and waits; tests give it one whose time moves only when they say.
class ClientClock {
 public:
  virtual ~ClientClock() = default;
  /// Now, on the boot clock.
  virtual BootDuration now() = 0;
  /// Waits until one of `fds` is ready or, when given, `deadline` passes: the number of ready
  /// descriptors, 0 at the deadline.
  virtual int wait(std::span<pollfd> fds, std::optional<BootDuration> deadline) = 0;
  /// A pause of `length` that `stop_fd` turning readable cuts short; false when it did.
  virtual bool sleep(BootDuration length, int stop_fd);
};

/// The real clock: CLOCK_BOOTTIME, deadlines as a boot-clock timerfd beside the descriptors.
class BootClock final : public ClientClock {
 public:
  BootDuration now() override;
  int wait(std::span<pollfd> fds, std::optional<BootDuration> deadline) override;
};

/// The client's waits and limits; the defaults are the product's.
struct ClientTimings {
  BootDuration no_socket_retry = std::chrono::seconds(5);
  BootDuration connect_timeout = std::chrono::seconds(4);
  BootDuration backoff_first = std::chrono::seconds(1);
  BootDuration backoff_cap = std::chrono::seconds(30);
  BootDuration after_loss = std::chrono::seconds(2);
  BootDuration no_picture = std::chrono::seconds(10);
  std::size_t max_buffer = 4 * 1024 * 1024;
  std::size_t read_chunk = 65536;
};

class CoordinatorClient {
 public:
  /// `socket_path` is asked before every attempt; the default is `default_socket_path`.
  explicit CoordinatorClient(std::shared_ptr<ClientClock> clock = std::make_shared<BootClock>(),
                             ClientTimings timings = {},
                             std::function<std::string()> socket_path = default_socket_path);
  /// Stops the thread and waits for it.
  ~CoordinatorClient();
  CoordinatorClient(const CoordinatorClient&) = delete;
  CoordinatorClient& operator=(const CoordinatorClient&) = delete;

  /// The first call starts the thread and returns its channel; later calls return a channel
  /// that is closed at once and start nothing.
  std::shared_ptr<MirrorEvents> events();

  /// MEROVANE_COORD_SOCKET when set and not empty, else the socket of the coordinator's home as
  /// the coordinator resolves it (MEROVANE_HOME, else HOME; the password database's home when
  /// HOME is not set).
  static std::string default_socket_path();

 private:
  void pump();
  /// One connection from ready to loss; false when stopping.
  bool serve_connection(int fd);
  void emit(MirrorEvent event);

  std::shared_ptr<ClientClock> clock_;
  ClientTimings timings_;
  std::function<std::string()> socket_path_;
  std::shared_ptr<MirrorEvents> channel_;
  core::sys::UniqueFd stop_fd_;
  std::atomic<bool> pumping_{false};
  std::thread thread_;
};

}  // namespace merovane::menubar
