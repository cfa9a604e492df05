// The main of every test program: a process started to run one child body does only that;
// otherwise the tests run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_body.h"

int main(int argc, char** argv) {
  merovane::testing::run_child_body_if_asked(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
