// The readers of the ledgers, the daily seal and the switch file, each given a FIFO, a link, a
// directory or a huge file where its file belongs: every one answers at once with the refusal of
// the guarded reader (a ledger reads as empty, the seal stops naming the reason, the switch file
// reads as corrupt), never waits on the FIFO nor reads the device or the huge file.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/report/seal.h"
#include "core/state/incident.h"
#include "core/state/ledger_file.h"
#include "core/state/run_ledger.h"
#include "core/state/switch_state.h"
#include "tests/support/child_body.h"
#include "tests/support/planted.h"
#include "tests/support/temp_dir.h"

namespace merovane::core {
namespace {

constexpr std::uint64_t kPlantedMar2 = 1740873600;  // 2025-03-02 00:00:00 UTC
constexpr std::uint64_t kPlantedNow = 1741396500;   // 2025-03-08 01:15:00 UTC

// Runs reader args[0] over the home args[1] and writes what it gave to args[2].
MEROVANE_CHILD_BODY(read_planted_home) {
  // The old readers read a device without end: let that fail here, not fill the machine.
  merovane::testing::cap_address_space(std::size_t{512} << 20);
  paths::Paths p;
  p.home = args.at(1);
  const std::string& reader = args.at(0);
  std::string outcome;
  if (reader == "incidents") {
    outcome = fmt::format("incidents: {}", incident::read_since(p, 0).size());
  } else if (reader == "runs") {
    outcome = fmt::format("runs: {}", incident::read_runs(p, 10).size());
  } else if (reader == "seal") {
    auto sealed = report::seal_missing_days(p, kPlantedNow, 7);
    outcome = sealed ? fmt::format("sealed: {}", sealed->size()) : "refused: " + sealed.error();
  } else if (reader == "state") {
    auto loaded = state::load(p);
    outcome = fmt::format("state: {}{}", state::mode_name(loaded.state.mode),
                          loaded.moved_to ? ", moved aside" : "");
  }
  merovane::testing::write_text(args.at(2), outcome);
  return 0;
}

struct PlantedReader {
  const char* name;
  const char* file;  ///< where the plant goes, in the home
  /// What the reader gives when its file is refused; "{}" stands for the refusal in words.
  const char* outcome;
};

// A home with one readable line in each rotated ledger, so a planted current file shows as the
// rotated file's line alone.
void fill_planted_home(const paths::Paths& p) {
  incident::Incident i;
  i.schema = 1;
  i.ts = kPlantedMar2;
  i.key = "k";
  i.headline = "h";
  merovane::testing::write_text(incident::ledger::rotated(p.incidents_jsonl()),
                      incident::incident_line(i) + "\n");
  incident::RunRecord r;
  r.schema = 1;
  r.ts = kPlantedMar2;
  r.job_id = "j";
  r.argv0 = "cargo";
  r.worker = "mini";
  merovane::testing::write_text(incident::ledger::rotated(p.jobs_jsonl()), incident::run_line(r) + "\n");
}

TEST(PlantedHomeReaders, EachRefusesWhatWasPlantedAtOnce) {
  const PlantedReader readers[] = {
      {"incidents", "incidents.jsonl", "incidents: 1"},
      {"runs", "jobs.jsonl", "runs: 1"},
      {"seal", "daily.jsonl", "refused: cannot read {path}: {}"},
      {"state", "state.json", "state: off, moved aside"},
  };
  struct Planting {
    const char* name;
    std::optional<merovane::testing::Plant> plant;  ///< none: a sparse regular file of 3 GiB in place
    const char* refusal;                   ///< what the guarded reader says of it (for the seal)
  };
  const Planting plantings[] = {
      {"fifo", merovane::testing::Plant::fifo, "not a regular file (a FIFO, socket or device)"},
      {"link to /dev/zero", merovane::testing::Plant::dev_zero, "a symbolic link, not followed"},
      {"link to a huge file", merovane::testing::Plant::sparse_link, "a symbolic link, not followed"},
      {"directory", merovane::testing::Plant::directory, "a directory"},
      {"huge file", std::nullopt, "larger than 67108864 bytes"},
  };
  for (const PlantedReader& reader : readers) {
    for (const Planting& planting : plantings) {
      SCOPED_TRACE(fmt::format("{} at {}", planting.name, reader.file));
      merovane::testing::TempDir dir;
      paths::Paths p;
      p.home = dir / "home";
      fill_planted_home(p);
      const auto file = p.home / reader.file;
      if (planting.plant) {
        merovane::testing::plant_at(file, *planting.plant, merovane::testing::sparse_file(dir / "huge"));
      } else {
        merovane::testing::sparse_file(file);
      }
      const auto out = dir / "outcome";
      // Readers take milliseconds here; the deadline only tells a hang from an answer.
      const std::optional<int> status = merovane::testing::run_child_body_within(
          "read_planted_home", {reader.name, p.home.string(), out.string()},
          std::chrono::seconds(20));
      if (!status) {
        ADD_FAILURE() << "the reader did not finish: it waits on what was planted";
        continue;
      }
      EXPECT_EQ(*status, 0) << "the reader failed (a read without end runs out of memory)";
      const std::string expected = fmt::format(fmt::runtime(reader.outcome), planting.refusal,
                                               fmt::arg("path", file.string()));
      EXPECT_EQ(merovane::testing::file_text(out), expected);
    }
  }
}

}  // namespace
}  // namespace merovane::core
