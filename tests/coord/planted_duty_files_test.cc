// The two files the local-network duty reads, the restart marker and the route table, each
// replaced with a FIFO, a link, a directory or a huge file: the duty answers at once as for an
// unreadable file (no restart on record, no gateway known), never waits on the FIFO nor reads the
// device or the huge file.

#include <chrono>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "coord/link_duties.h"
#include "core/paths.h"
#include "tests/support/child_body.h"
#include "tests/support/planted.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

// Runs duty args[0] with its file at args[1] and the home args[2]; writes what it did to args[3].
MEROVANE_CHILD_BODY(run_planted_duty) {
  // The old readers read a device without end: let that fail here, not fill the machine.
  merovane::testing::cap_address_space(std::size_t{512} << 20);
  const std::string& duty = args.at(0);
  core::paths::Paths p;
  p.home = args.at(2);
  p.run = p.home / "run";
  DutySettings settings;
  int exits = 0;
  settings.exit_process = [&exits] { ++exits; };
  settings.now = [] { return std::uint64_t{1'800'000'000}; };
  settings.route_table = args.at(1);
  settings.ping_program = (p.home / "no-such-ping").string();
  std::string outcome;
  if (duty == "marker") {
    reexec_for_lan_blindness(p, "lan", settings);
    outcome = fmt::format("exits: {}", exits);
  } else if (duty == "route") {
    asio::io_context io;
    auto answer = asio::co_spawn(io, lan_answers_this_process(settings), asio::use_future);
    io.run();
    outcome = answer.get() == LanAnswer::unknown ? "gateway: unknown" : "gateway: asked";
  }
  merovane::testing::write_text(args.at(3), outcome);
  return 0;
}

TEST(PlantedDutyFiles, EachIsRefusedAtOnce) {
  using merovane::testing::Plant;
  struct Case {
    const char* duty;
    const char* planting;
    std::optional<Plant> plant;  ///< none: a sparse regular file of 3 GiB in place
    const char* outcome;
  };
  const Case cases[] = {
      // An unreadable marker is no restart on record: this process restarts, replacing it.
      {"marker", "fifo", Plant::fifo, "exits: 1"},
      {"marker", "link to /dev/zero", Plant::dev_zero, "exits: 1"},
      {"marker", "link to a huge file", Plant::sparse_link, "exits: 1"},
      {"marker", "huge file", std::nullopt, "exits: 1"},
      // A directory cannot be replaced: no restart without a marker written.
      {"marker", "directory", Plant::directory, "exits: 0"},
      // An unreadable route table names no gateway: nothing is pinged.
      {"route", "fifo", Plant::fifo, "gateway: unknown"},
      {"route", "link to /dev/zero", Plant::dev_zero, "gateway: unknown"},
      {"route", "link to a huge file", Plant::sparse_link, "gateway: unknown"},
      {"route", "huge file", std::nullopt, "gateway: unknown"},
      {"route", "directory", Plant::directory, "gateway: unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at the {}", c.planting, c.duty));
    merovane::testing::TempDir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home / "run");
    const auto file = c.duty == std::string_view("marker") ? home / "run" / "mirror.reexec"
                                                           : dir / "route";
    if (c.plant) {
      merovane::testing::plant_at(file, *c.plant, merovane::testing::sparse_file(dir / "huge"));
    } else {
      merovane::testing::sparse_file(file);
    }
    const auto out = dir / "outcome";
    // The duty takes milliseconds here; the deadline only tells a hang from an answer.
    const std::optional<int> status = merovane::testing::run_child_body_within(
        "run_planted_duty", {c.duty, file.string(), home.string(), out.string()},
        std::chrono::seconds(20));
    if (!status) {
      ADD_FAILURE() << "the duty did not finish: it waits on what was planted";
      continue;
    }
    EXPECT_EQ(*status, 0) << "the duty failed (a read without end runs out of memory)";
    EXPECT_EQ(merovane::testing::file_text(out), c.outcome);
  }
}

}  // namespace
}  // namespace merovane::coord
