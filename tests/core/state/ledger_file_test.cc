/*
 * Plants ledger files in a temporary home and checks what rotation, appending and whole reads do
 * when a rename fails or a file is too large. The log is captured around the calls, so a problem
 * that does not reach the caller as an error can still be checked by its message. Limits are
 * passed with each call, which lets a 65-byte file stand for an oversized ledger.
 */
#include "core/state/ledger_file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/log/capture.h"

namespace merovane::core::incident {
namespace {

namespace fs = std::filesystem;

TEST(LedgerFile, AFailedRotationIsReportedAndTheLineStillLands) {
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path path = home / "jobs.jsonl";
  std::ofstream(path) << std::string(64, 'x') << "\n";
  // A non-empty directory where the previous generation goes: the rename must fail.
  fs::create_directories(home / "jobs.jsonl.1" / "held");

  // The file holds 65 bytes, 64 letters and a newline, so a limit of 10 makes it due for rotation
  // and a limit of 1000 does not.
  auto rotated = rotate_if_due(path, 10);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().call, "rename");
  EXPECT_EQ(rotate_if_due(path, 1000).has_value(), true);  // not due: nothing to fail

  telemetry::ScopedCapture cap("trace", /*json=*/false);
  ledger::append_line(home, path, "next\n", 10);
  bool logged = false;
  for (const auto& line : cap.lines()) logged = logged || line.find("cannot rotate a ledger") != std::string::npos;
  EXPECT_TRUE(logged);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The new line follows the old content, because the file could not be moved away.
  EXPECT_EQ(text, std::string(64, 'x') + "\nnext\n");
  fs::remove_all(home);
}

TEST(LedgerFile, AnOversizedLedgerReadsAsEmptyAndIsToldOnceNamingIt) {
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path path = home / "incidents.jsonl";
  telemetry::ScopedCapture cap("trace", /*json=*/false);
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : cap.lines()) {
      // Level and full path must stand in the same line, so a warning that fails to name the
      // ledger is not counted.
      if (line.find("WARN") != std::string::npos && line.find(path.string()) != std::string::npos) ++n;
    }
    return n;
  };
  std::ofstream(path) << std::string(64, 'x') << "\n";  // over twice a limit of 10
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ledger::read_whole(path, 10), "");
  EXPECT_EQ(warnings(), 1);
  // Rotated and small again: a good read; oversized once more, it is told again.
  std::ofstream(path) << "ok\n";
  EXPECT_EQ(ledger::read_whole(path, 10), "ok\n");
  std::ofstream(path) << std::string(64, 'y') << "\n";
  EXPECT_EQ(ledger::read_whole(path, 10), "");
  EXPECT_EQ(warnings(), 2);
  fs::remove_all(home);
}

}  // namespace
}  // namespace merovane::core::incident
