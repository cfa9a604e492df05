// Choosing ports for an offer from the file's record, the table's slots and the band.
#include "agent/fabric/port_allocator.h"

#include <gtest/gtest.h>

namespace merovane::agent::fabric {
namespace {

// Each row is one allocate_ports call for client "aa". Ports come back in the order of the offered
// names: with 100 held by the file and 101 by the table, "pg" gets 102 and "web" 103.
TEST(PortAllocator, RecordedThenTableThenLowestFreeOfTheBand) {
  struct Case {
    const char* name;
    PortBand band;
    std::vector<Assignment> file;
    std::map<SlotKey, std::uint16_t> table;
    std::vector<std::string> offered;  // by client "aa"
    // An empty list stands for a refusal, so a row can't expect success with no ports.
    std::vector<std::uint16_t> ports;  // empty: refused
    // Counts the lines the call must add to the file. A port recovered from the table adds one
    // too, while a pair already recorded adds none.
    std::size_t appended;
  };
  const Case cases[] = {
      {"a recorded pair keeps its port, even outside the band", {100, 101},
       {{"aa", "pg", 7, 1}}, {}, {"pg"}, {7}, 0},
      {"another client's record of the name is not ours", {100, 101},
       {{"bb", "pg", 100, 1}}, {}, {"pg"}, {101}, 1},
      {"a slot whose line the file lost comes back with its port", {100, 103}, {},
       {{{"aa", "web"}, 103}}, {"web"}, {103}, 1},
      {"ports the file or the table hold are skipped", {100, 103}, {{"bb", "x", 100, 1}},
       {{{"cc", "y"}, 101}}, {"pg", "web"}, {102, 103}, 2},
      {"a band used up refuses", {100, 100}, {{"bb", "x", 100, 1}}, {}, {"pg"}, {}, 0},
      {"a band upside down has no port", {101, 100}, {}, {}, {"pg"}, {}, 0},
  };
  for (const auto& c : cases) {
    FabricFile file{1, c.file};
    std::vector<proto::fabric::FabricService> services;
    for (const auto& n : c.offered) services.push_back({n, proto::fabric::FabricProbe::tcp(), false});
    // Starts as true so that the first row, which appends nothing, proves the call clears the
    // flag.
    bool changed = true;
    auto got = allocate_ports(c.band, file, c.table, "aa", services, 42, changed);
    if (c.ports.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with("band exhausted: ")) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.ports) << c.name;
    EXPECT_EQ(changed, c.appended > 0) << c.name;
    ASSERT_EQ(file.assignments.size(), c.file.size() + c.appended) << c.name;
    // New lines go after the old ones, so the loop starts at the original length and checks their
    // owner and the timestamp 42 passed in.
    for (std::size_t i = c.file.size(); i < file.assignments.size(); ++i) {
      EXPECT_EQ(file.assignments[i].air_id, "aa") << c.name;
      EXPECT_EQ(file.assignments[i].since_ts, 42u) << c.name;
    }
  }
}

}  // namespace
}  // namespace merovane::agent::fabric
