#pragma once

// Code of a test that must run in a process of its own (as another user, killed mid-write, many
// writers at once, with its own standard streams) runs in a fresh copy of the test program, never
// in a fork of it: the test process has threads (gtest, Asio pools), and a forked copy of a
// threaded process may only call async-signal-safe functions. The copy starts through the one
// launch API, runs one registered body and exits with what it returns.
//
//   MEROVANE_CHILD_BODY(load_as_nobody) {        // at file scope; args are strings
//     ...
//     return 0;
//   }
//   EXPECT_EQ(run_child_body("load_as_nobody", {dir.string()}), 0);
//
// Body names are unique within one test program.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/process.h"

namespace merovane::testing {

using ChildBodyFn = int (*)(const std::vector<std::string>& args);

/// Makes `fn` runnable as `name`; for MEROVANE_CHILD_BODY.
bool register_child_body(const char* name, ChildBodyFn fn);

/// When this process was started as a body, runs it and ends the process with its result;
/// otherwise returns. The test program's `main` calls it first.
void run_child_body_if_asked(int argc, char** argv);

/// How a body's process is set up; the defaults give it this process's environment, the null
/// device as input and this process's output and error.
struct ChildBodyOptions {
  /// The whole environment; none: this process's own.
  std::optional<std::vector<std::string>> env;
  core::sys::Stdio out = core::sys::Stdio::inherit();
  core::sys::Stdio err = core::sys::Stdio::inherit();
};

/// Starts body `name` with `args` in a fresh copy of this test program.
core::sys::SysResult<core::sys::Child> start_child_body(std::string_view name,
                                                        const std::vector<std::string>& args,
                                                        ChildBodyOptions options = {});

/// Runs body `name` to its end: its exit status number (128+N when killed by signal N), -1 when
/// it could not start.
int run_child_body(std::string_view name, const std::vector<std::string>& args,
                   ChildBodyOptions options = {});

/// Runs body `name` for at most `limit`: its exit status number as run_child_body gives it, none
/// when it was still running then (it is killed and reaped: a body that hangs ends the check,
/// not the test program).
std::optional<int> run_child_body_within(std::string_view name, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit);

/// Lets this process map at most `extra_bytes` more than it has mapped now, so a body that reads
/// without end fails its allocation instead of filling the machine's memory.
void cap_address_space(std::size_t extra_bytes);

/// Runs `count` copies of body `name` at once, the copy's index (0, 1, ...) appended to `args`;
/// how many exited with status 0.
int run_child_bodies(int count, std::string_view name, const std::vector<std::string>& args);

}  // namespace merovane::testing

#define MEROVANE_CHILD_BODY(name)                                                                  \
  static int merovane_child_body_##name(const std::vector<std::string>& args);                   \
  [[maybe_unused]] static const bool merovane_child_body_registered_##name =                    \
      ::merovane::testing::register_child_body(#name, merovane_child_body_##name);               \
  static int merovane_child_body_##name([[maybe_unused]] const std::vector<std::string>& args)
