// Fuzzes the control reader with whole lane-0 payloads. Beyond not crashing, every message it
// accepts must survive the writer: writing it and reading the bytes back gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "proto/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ctl = merovane::proto::control;
  auto message = ctl::read_control(std::span(data, size));
  if (!message) return 0;
  const auto bytes = ctl::write_control(*message);
  auto again = ctl::read_control(bytes);
  if (!again) {
    std::fprintf(stderr, "written %s does not read back: %s\n",
                 std::string(ctl::control_tag(*message)).c_str(), again.error().c_str());
    std::abort();
  }
  if (again->index() != message->index() || ctl::write_control(*again) != bytes) {
    std::fprintf(stderr, "written %s reads back differently\n",
                 std::string(ctl::control_tag(*message)).c_str());
    std::abort();
  }
  return 0;
}
