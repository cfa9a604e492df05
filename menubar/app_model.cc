#include "menubar/app_model.h"

#include <cctype>

#include "core/log/format.h"
#include "core/log/log.h"
#include "core/text/clip.h"
#include "core/text/trim.h"
#include "menubar/tray.h"
#include "menubar/window_models.h"

namespace merovane::menubar {

namespace {

constexpr std::string_view kMirrorLog = "merovane_menubar::mirror";
constexpr std::string_view kClientLog = "merovane_menubar::client";
/// The program's own words are kept whole up to this many bytes: its message is one line or
/// two, and the runner alone would let a megabyte through to the log and the header.
constexpr std::size_t kMaxFailureText = 512;

}  // namespace

std::string mirror_install_failure_text(const std::optional<CommandResult>& result) {
  if (!result) return "no output";
  std::string said;
  // One line: the header shows it, and a log line must not break in two.
  for (char c : core::text::trim_ascii_space(result->err)) {
    const bool blank = core::text::kAsciiSpace.find(c) != std::string_view::npos;
    if (!blank) {
      said += c;
    } else if (!said.empty() && said.back() != ' ') {
      said += ' ';
    }
  }
  if (said.empty()) return fmt::format("exit status {}", result->status);
  return core::text::clip_text(core::telemetry::escape_control(said), kMaxFailureText);
}

std::map<std::string, std::string> parse_kv(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view piece = text.substr(pos, end - pos);
    pos = end;
    auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> prune_provisional(const std::vector<std::string>& provisional,
                                           const UiSnapshot& snapshot) {
  std::vector<std::string> kept;
  for (const auto& name : provisional) {
    std::string short_name = name;
    std::size_t pos = 0;
    while (pos <= name.size()) {
      std::size_t dot = name.find('.', pos);
      if (dot == std::string::npos) dot = name.size();
      if (dot > pos) {
        short_name = name.substr(pos, dot - pos);
        break;
      }
      pos = dot + 1;
    }
    bool covered = false;
    for (const auto& w : snapshot.workers) {
      if (w.id == name || w.id.ends_with(short_name)) covered = true;
    }
    if (!covered) kept.push_back(name);
  }
  return kept;
}

AppModel::AppModel(ProcessRole role, Deps deps) : role_(role), deps_(std::move(deps)) {}

std::shared_ptr<AppModel> AppModel::create(ProcessRole role, Deps deps) {
  std::shared_ptr<AppModel> model(new AppModel(role, std::move(deps)));
  model->start();
  return model;
}

AppModel::~AppModel() {
  events_sub_.reset();
  if (staleness_timer_) deps_.loop->cancel(*staleness_timer_);
  if (poller_timer_) deps_.loop->cancel(*poller_timer_);
}

void AppModel::start() {
  cli_missing_ = !deps_.runner->client_installed();
  if (cli_missing_) MV_INFO(kClientLog, std::string(kInstallCliHow));
  if (role_ == ProcessRole::agent && can_steward_mirror()) ensure_mirror_installed();

  // Event loop: the client's thread publishes; the main thread takes the newest event.
  if (deps_.events) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    MainLoop* loop = deps_.loop;
    events_sub_ = deps_.events->on_publish([weak, loop] {
      loop->post([weak] {
        if (auto m = weak.lock()) m->take_events();
      });
    });
    // Whatever was published before the subscription.
    loop->post([weak] {
      if (auto m = weak.lock()) m->take_events();
    });
  }

  poller_pass();
  arm_staleness();
}

template <class T>
void AppModel::assign(Field field, T& slot, T value) {
  if (slot == value) return;
  slot = std::move(value);
  notify(field);
}

void AppModel::notify(Field field) {
  auto copy = listeners_;  // a listener may remove itself
  for (auto& [id, fn] : copy) fn(field);
}

std::uint64_t AppModel::on_change(std::function<void(Field)> listener) {
  std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}


std::string AppModel::headline() const {
  // Without a client the fleet's switch still comes from the coordinator's pictures; the
  // missing client is said once, in its own tray row and at start in the log.
  if (!reachable_) return "Merovane: CLI unreachable";
  if (mode_ == "on") return "Merovane: ON";
  if (mode_ == "off") return "Merovane: OFF";
  if (mode_ == "pause") return "Merovane: paused";
  return "Merovane: ?";
}

std::size_t AppModel::needs_you_count() const {
  if (mirror_stale_ || !snapshot_) return 0;
  return snapshot_->latches.size();
}

bool AppModel::another_worker_live_off_lan(std::string_view besides) const {
  if (!snapshot_) return false;
  for (const auto& w : snapshot_->workers) {
    if (w.id == besides || w.link != "live" || !w.host) continue;
    if (!LocalNetworkGateModel::is_lan_host(*w.host)) return true;
  }
  return false;
}

void AppModel::take_events() {
  if (!deps_.events) return;
  std::uint64_t version = deps_.events->version();
  if (version == seen_version_) return;
  seen_version_ = version;
  std::optional<MirrorEvent> event = deps_.events->get();
  if (event) apply(*event);
}

void AppModel::apply(const MirrorEvent& event) {
  if (event.kind == MirrorEvent::Kind::down) {
    assign(Field::mirror_note, mirror_note_, std::optional<std::string>(event.note));
    // The coordinator is known gone or mute: the last picture is kept, but what it says (a job
    // still running, a machine ready) is no longer known, from this moment rather than when
    // the picture would have aged.
    assign(Field::mirror_stale, mirror_stale_, snapshot_ != nullptr);
    return;
  }
  if (!event.snapshot) return;
  snapshot_ = event.snapshot;
  notify(Field::snapshot);  // every picture redraws, equal or not
  assign(Field::last_snapshot_at, last_snapshot_at_,
         std::optional<std::chrono::system_clock::time_point>(deps_.loop->wall_now()));
  last_snapshot_boot_ = deps_.loop->now();
  if (staleness_timer_) deps_.loop->cancel(*staleness_timer_);
  arm_staleness();
  replace_stale_mirror(snapshot_->mirror_build);
  assign(Field::mirror_note, mirror_note_, std::optional<std::string>());
  // A coordinator serves: whatever kept the install from it is past.
  assign(Field::mirror_install_failure, mirror_install_failure_, std::optional<std::string>());
  assign(Field::mirror_stale, mirror_stale_, false);
  assign(Field::reachable, reachable_, true);
  assign(Field::mode, mode_, snapshot_->switch_view.mode);
  assign(Field::reason, reason_, snapshot_->switch_view.reason);
  if (!provisional_.empty()) {
    auto kept = prune_provisional(provisional_, *snapshot_);
    if (kept.size() != provisional_.size()) assign(Field::provisional, provisional_, kept);
  }
}

void AppModel::arm_staleness() {
  staleness_timer_.reset();
  staleness_pass();
}

void AppModel::staleness_pass() {
  const ModelTimings& t = deps_.timings;
  BootDuration wait = t.stale_after;
  BootDuration age{0};
  if (last_snapshot_boot_) age = deps_.loop->now() - *last_snapshot_boot_;
  bool stale = snapshot_ && (mirror_note_ || !last_snapshot_boot_ || age > t.stale_after);
  assign(Field::mirror_stale, mirror_stale_, stale);
  if (last_snapshot_boot_ && !stale) wait = std::max(t.stale_after - age, t.stale_min_wait);
  std::weak_ptr<AppModel> weak = weak_from_this();
  staleness_timer_ = deps_.loop->after(wait, [weak] {
    if (auto m = weak.lock()) m->staleness_pass();
  });
}

void AppModel::poller_pass() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  MainLoop* loop = deps_.loop;
  auto again = [weak, loop](BootDuration wait) {
    auto m = weak.lock();
    if (!m) return;
    m->poller_timer_ = loop->after(wait, [weak] {
      if (auto model = weak.lock()) model->poller_pass();
    });
  };
  poller_timer_.reset();
  if (!mirror_note_ && snapshot_) {  // the coordinator is feeding pictures
    again(deps_.timings.poll_idle);
    return;
  }
  if (cli_missing_) assign(Field::cli_missing, cli_missing_, !deps_.runner->client_installed());
  BootDuration busy = deps_.timings.poll_busy;
  poll_once([again, busy] { again(busy); });
}

void AppModel::poll_once(std::function<void()> done) {
  if (cli_missing_) {
    if (done) done();
    return;
  }
  std::weak_ptr<AppModel> weak = weak_from_this();
  deps_.runner->run({"status", "--porcelain"}, std::nullopt,
                    [weak, done = std::move(done)](std::optional<CommandResult> result) {
                      auto m = weak.lock();
                      if (!m) return;
                      if (!result || result->status != 0) {
                        m->assign(Field::reachable, m->reachable_, false);
                      } else {
                        m->assign(Field::reachable, m->reachable_, true);
                        auto kv = parse_kv(result->out);
                        auto mode = kv.find("mode");
                        m->assign(Field::mode, m->mode_,
                                  mode == kv.end() ? std::string("?") : mode->second);
                        auto reason = kv.find("reason");
                        m->assign(Field::reason, m->reason_,
                                  reason == kv.end() ? std::optional<std::string>()
                                                     : std::optional<std::string>(reason->second));
                        if (auto b = kv.find("build"); b != kv.end()) {
                          m->assign(Field::cli_build, m->cli_build_,
                                    std::optional<std::string>(b->second));
                        }
                        if (auto a = kv.find("air_id"); a != kv.end() && a->second != "-") {
                          m->assign(Field::air_id, m->air_id_,
                                    std::optional<std::string>(a->second));
                        }
                      }
                      if (done) done();
                    });
}

void AppModel::run(std::vector<std::string> words, std::function<void()> done) {
  auto self = shared_from_this();  // the action keeps the model until its poll is in
  deps_.runner->run(std::move(words), std::nullopt,
                    [self, done = std::move(done)](std::optional<CommandResult>) mutable {
                      self->poll_once(std::move(done));
                    });
}

bool AppModel::can_steward_mirror() const {
  if (!deps_.runner->coordinator_in_helpers()) return false;
  // A translocated app runs from a random read-only copy: installing from there would point
  // the coordinator's service at a path that disappears.
  return !deps_.app.bundle ||
         deps_.app.bundle->string().find("/AppTranslocation/") == std::string::npos;
}

void AppModel::ensure_mirror_installed() {
  // A failure is said, in the log and in the tray: without it the tray only shows what a
  // missing coordinator leads to, never why it is missing.
  std::weak_ptr<AppModel> weak = weak_from_this();
  deps_.runner->run_coordinator({"install"}, [weak](std::optional<CommandResult> result) {
    if (result && result->status == 0) return;
    std::string why = mirror_install_failure_text(result);
    MV_ERROR(kMirrorLog, fmt::format("mirror could not be installed: {}", why));
    auto m = weak.lock();
    if (!m) return;
    // A coordinator that serves already (one run by hand, where no service manager runs) makes
    // the failure moot for the tray: its rows show that coordinator's fleet, and a header
    // saying "not installed … run it by hand" beside them would contradict them.
    if (m->snapshot_ && !m->mirror_stale_) return;
    m->assign(Field::mirror_install_failure, m->mirror_install_failure_,
              std::optional<std::string>(std::move(why)));
  });
}

void AppModel::replace_stale_mirror(const std::optional<std::string>& mirror_build) {
  if (role_ != ProcessRole::agent || mirror_replaced_ || !can_steward_mirror()) return;
  const std::string app_version = deps_.app.version_text();
  if (!mirror_build) return;
  if (version_of(*mirror_build) == app_version) return;
  mirror_replaced_ = true;
  std::string ran = *mirror_build;
  deps_.runner->run_coordinator(
      {"install"}, [ran, app_version](std::optional<CommandResult> result) {
        if (result && result->status == 0) {
          MV_INFO(kMirrorLog,
                  fmt::format("mirror replaced: it ran {}, this app is {}", ran, app_version));
        } else {
          MV_ERROR(kMirrorLog, fmt::format("mirror could not be replaced (ran {}): {}", ran,
                                           result ? result->err : std::string("no output")));
        }
      });
}

}  // namespace merovane::menubar
