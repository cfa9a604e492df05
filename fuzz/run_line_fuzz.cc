// libFuzzer target over the run ledger's line reader: any bytes read as a line give a record or
// an error, never a crash; where the direct scan takes a line, the general reader takes it too
// and reads the same record; and a record that reads writes a line that reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/run_line.h"

namespace incident = merovane::core::incident;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto direct = incident::read_run_direct(line);
  const auto tree = incident::read_run_tree(line);
  if (direct && (!tree || !(*direct == *tree))) std::abort();
  if (tree) {
    const auto again = incident::parse_run(incident::run_line(*tree));
    if (!again || !(*again == *tree)) std::abort();
  }
  return 0;
}
