#include "core/state/home_files.h"

#include <memory>
#include <mutex>

#include "core/log/log.h"
#include "core/text/clip.h"

namespace merovane::core::state {
namespace {

/// No valid member name or air id comes near this; an edit that made one longer is cut, as
/// every stored text is, since both come back in rosters, queue replies and job lists.
constexpr std::size_t kMaxServedBookText = 256;

constexpr std::string_view kHomeFilesTarget = "merovane_core::config";

/// One WARN per broken version of a file: the caches read a file again while it is fresh, and
/// the same failure must not fill the log.
class FailureNotice {
 public:
  /// Logs `message` with `error` unless this very error was the last one logged.
  void failed(std::string_view message, std::string error) {
    std::lock_guard lock(mu_);
    if (last_ == error) return;
    MV_WARN(kHomeFilesTarget, message, {{"error", error}});
    last_ = std::move(error);
  }
  /// The file loaded: its next failure is logged again.
  void loaded() {
    std::lock_guard lock(mu_);
    last_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> last_;
};

roster::Book served_book(const std::filesystem::path& home, FailureNotice& notice) {
  auto loaded = roster::load_book(home);
  if (loaded) {
    notice.loaded();
  } else {
    notice.failed("members.toml cannot be loaded - every client is memberless until it is mended",
                  std::move(loaded.error()));
  }
  roster::Book book = loaded ? std::move(*loaded) : roster::Book{};
  auto cut = [](std::string& t) {
    if (text::needs_clip(t, kMaxServedBookText)) t = text::clip_text(t, kMaxServedBookText);
  };
  for (auto& member : book.members_in_order) {
    cut(member.name);
    for (auto& air : member.air_ids) cut(air);
  }
  return book;
}

/// The loader of the configuration cache: the file as it is now, or, while it fails to load,
/// the version last loaded.
class LastLoadedConfig {
 public:
  LastLoadedConfig(paths::Paths paths, std::optional<config::ConfigFile> started_with)
      : paths_(std::move(paths)),
        last_(std::move(started_with)),
        had_file_(fs::file_stamp(paths_.config_toml()).exists) {}

  std::optional<config::ConfigFile> operator()() {
    auto loaded = config::load_if_present(paths_);
    std::lock_guard lock(mu_);
    if (loaded) {
      // A file that goes away gives the defaults, which may undo what the owner set (probes
      // refused, say): told once when it goes, not at every read while it stays away.
      if (!*loaded && had_file_) {
        MV_WARN(kHomeFilesTarget, "config.toml was removed - the defaults are in force",
                {{"path", paths_.config_toml().string()}});
      }
      had_file_ = loaded->has_value();
      last_ = std::move(*loaded).value_or(config::ConfigFile{});
      notice_.loaded();
      return last_;
    }
    had_file_ = true;
    // The error names the file, and the line for a parse error.
    notice_.failed(last_ ? "config.toml failed to load - the configuration last loaded stays in force"
                         : "config.toml failed to load - the defaults stay in force",
                   loaded.error().text());
    return last_;
  }

 private:
  const paths::Paths paths_;
  std::mutex mu_;
  std::optional<config::ConfigFile> last_;
  /// Whether config.toml stood there at the last read (or at the start).
  bool had_file_;
  FailureNotice notice_;
};

}  // namespace

HomeFiles::HomeFiles(const paths::Paths& paths, std::optional<config::ConfigFile> started_with)
    : config(paths.config_toml(),
             [load = std::make_shared<LastLoadedConfig>(paths, std::move(started_with))] {
               return (*load)();
             }),
      switch_state(paths.home / paths::kStateJson, [paths] { return load(paths).state; }),
      book(roster::book_path(paths.home),
           [home = paths.home, notice = std::make_shared<FailureNotice>()] {
             return served_book(home, *notice);
           }),
      runtime(paths.home / paths::kRuntimeJson, [paths] { return load_runtime(paths); }) {}

}  // namespace merovane::core::state
