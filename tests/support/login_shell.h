#pragma once

// The login shell every program a test starts is given (as SHELL): merovaned captures its
// user's login environment by running `SHELL -l -i`, and this machine's own login shell may take
// a minute to start (a slow profile) or set a PATH the test did not choose. Tests of the real
// login shell's handling give SHELL themselves. Header-only.
//
//   env["SHELL"] = quick_login_shell();

#include <string>

namespace merovane::testing {

/// A script in the source tree (readable by every user a test runs a program as): invoked as a
/// login shell it reads no start-up file, sets the PATH a Debian login gives root, and runs the
/// command after -c.
inline std::string quick_login_shell() {
  return std::string(MEROVANE_SOURCE_DIR) + "/tests/support/quick_login_shell";
}

}  // namespace merovane::testing
