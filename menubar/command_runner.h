#pragma once
// The one place that finds and runs the command-line client `merovane` and the coordinator
// program `merovane-coordinator`: allow-listed verbs only, each child in its own process group
// with the app's environment and nothing but its three standard streams, its output collected
// into one result. The wait never blocks the main thread: each call runs on a thread of its own
// and its result comes back to the main context.
//
// Unlike a plain "wait for the end", every call has a time limit (a hung `status` would
// otherwise stop polling for good) and a size limit per stream, and once the child has ended
// only what its pipes already hold is read, so a grandchild that keeps them open cannot stall
// the call.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/bundle.h"
#include "menubar/main_loop.h"

namespace merovane::menubar {

/// How one child ended and what it wrote.
struct CommandResult {
  /// Exit status; 128 + N after signal N; 127 when the program could not start; 124 when the
  /// call's time limit ended it.
  int status = 0;
  /// Standard output as UTF-8 text, each invalid sequence replaced by U+FFFD.
  std::string out;
  /// Standard error likewise; the start error's description after a failed start, "timed out"
  /// after the time limit.
  std::string err;
  bool operator==(const CommandResult&) const = default;
};

/// Called once on the main thread; none when nothing was started.
using ResultCallback = std::function<void(std::optional<CommandResult>)>;

/// What the model needs from the runner; tests give it a recording fake.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Whether an executable client other than this app itself can be found.
  virtual bool client_installed() const = 0;
  /// Whether the coordinator program sits, executable, in the Helpers folder.
  virtual bool coordinator_in_helpers() const = 0;
  /// Runs the client with "--via", "app" and `args` (verb first). Nothing starts, and `done`
  /// gets none, when the verb is not allowed or no client is found.
  virtual void run(std::vector<std::string> args, std::optional<std::string> stdin_text,
                   ResultCallback done) = 0;
  /// Runs the coordinator program with `args` ("install" or "uninstall").
  virtual void run_coordinator(std::vector<std::string> args, ResultCallback done) = 0;
};

/// The verbs `run` passes to the client.
bool is_allowed_verb(std::string_view verb);
/// The verbs `run_coordinator` passes to the coordinator program.
bool is_allowed_coordinator_verb(std::string_view verb);

/// Where the programs are looked for.
struct RunnerPlaces {
  AppBundle app;
  /// The user's home directory (from the password database, not $HOME).
  std::filesystem::path home;
  /// The folders searched after "<home>/.local/bin", in order.
  std::vector<std::filesystem::path> system_dirs = {"/usr/local/bin", "/usr/bin"};

  /// This process's bundle and the current user's home.
  static RunnerPlaces current();
};

/// The limits of one call.
struct RunnerLimits {
  /// The `status` poll.
  BootDuration status = std::chrono::seconds(15);
  /// Every other call.
  BootDuration other = std::chrono::seconds(120);
  /// Bytes kept per stream; the rest is read and dropped.
  std::size_t max_stream_bytes = std::size_t{1} << 20;
};

/// The search order for `name`: the Helpers folder (alone when this app is a login item whose
/// host holds an executable copy), then "<home>/.local/bin", then the system folders.
std::vector<std::filesystem::path> candidates(const RunnerPlaces& places, std::string_view name);
/// Whether `path` is the running executable itself (same device and inode; a hard link counts).
bool is_self(const RunnerPlaces& places, const std::filesystem::path& path);
/// The first executable regular file of `paths` that is not this app itself.
std::optional<std::filesystem::path> first_tool(const RunnerPlaces& places,
                                                const std::vector<std::filesystem::path>& paths);

/// Runs real children on a GLib main context.
class ProcessRunner final : public CommandRunner {
 public:
  ProcessRunner(GLibLoop& loop, RunnerPlaces places, RunnerLimits limits = {});

  bool client_installed() const override;
  bool coordinator_in_helpers() const override;
  void run(std::vector<std::string> args, std::optional<std::string> stdin_text,
           ResultCallback done) override;
  void run_coordinator(std::vector<std::string> args, ResultCallback done) override;

  /// Starts `binary` with `args` (after argv[0]) and calls `done` once it has ended or the
  /// limit struck. `stdin_text` is followed by one newline; without it standard input is the
  /// null device. A program that cannot start gives status 127 and the start error's text.
  void invoke(const std::filesystem::path& binary, const std::vector<std::string>& args,
              std::optional<std::string> stdin_text, BootDuration limit, ResultCallback done);

  const RunnerPlaces& places() const { return places_; }

 private:
  GLibLoop& loop_;
  RunnerPlaces places_;
  RunnerLimits limits_;
  /// Tells a launch that finishes after the runner is gone not to use it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace merovane::menubar
