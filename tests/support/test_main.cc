// The main of every test program: a process started to run one child body does only that;
// otherwise the tests run.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_body.h"
#include "tests/support/login_shell.h"

int main(int argc, char** argv) {
  merovane::testing::run_child_body_if_asked(argc, argv);
  // Every program a test starts inherits a login shell of the tests' own, not this machine's
  // (whose profile may take a minute): so do daemons a fixture does not start itself, as one a
  // service manager's stand-in or an installer under test starts.
  ::setenv("SHELL", merovane::testing::quick_login_shell().c_str(), 1);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
