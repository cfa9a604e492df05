// Feeds arbitrary bytes to the strict JSON reader behind the state files and ledger lines, and
// checks that whatever it accepts writes back, compact or indented, to text it reads as the same
// value; then runs a record reader over it as the ledgers do.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/json/record.h"
#include "proto/json/value.h"

namespace json = merovane::proto::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  std::string compact;
  json::write_compact(compact, *value);
  std::string pretty;
  json::write_pretty(pretty, *value);
  for (const std::string& written : {compact, pretty}) {
    auto again = json::parse(written);
    if (!again) abort();
    std::string recompact;
    json::write_compact(recompact, *again);
    if (recompact != compact) abort();
  }
  static constexpr std::array<std::string_view, 4> kKeys = {"schema", "ts", "key", "actions"};
  json::RecordReader r(*value, kKeys, json::UnknownKeys::kSkip, "struct Fuzz");
  r.u32(0, json::Need::kRequired);
  r.opt_u64(1);
  r.opt_text(2);
  r.text_list(3, json::Need::kDefault);
  (void)r.unknown();
  return 0;
}
