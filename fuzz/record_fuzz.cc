// libFuzzer target over the record readers: any bytes, read as every record and list, must give a
// value or an error, never a crash, a sanitizer report or an allocation beyond what the payload
// can describe. A record that reads must write and read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "proto/error_code.h"
#include "proto/fabric.h"
#include "proto/job_rows.h"
#include "proto/job_values.h"
#include "proto/json/value.h"
#include "proto/msgpack/reader.h"
#include "proto/msgpack/record.h"
#include "proto/note.h"
#include "proto/repo_load.h"
#include "proto/ui.h"
#include "proto/version.h"

namespace {

using namespace merovane::proto;

template <class T>
void check(const msgpack::Value& value) {
  T out{};
  if (!msgpack::decode(value, out)) return;
  auto bytes = msgpack::encode_to_bytes(out);
  auto again = msgpack::decode_payload<T>(bytes);
  if (!again || !(*again == out)) std::abort();
}

template <class T>
void check_with_list(const msgpack::Value& value) {
  check<T>(value);
  check<std::vector<T>>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> payload(data, size);
  auto value = msgpack::parse(payload);
  if (value) {
    check<version::ProtoRange>(*value);
    check<version::BuildId>(*value);
    check<error::MachineCode>(*value);
    check_with_list<jobs::JobRow>(*value);
    check_with_list<jobs::QueuedRow>(*value);
    check<jobs::ExitStatus>(*value);
    check<std::optional<jobs::PtySize>>(*value);
    check<jobs::CancelSignal>(*value);
    check<jobs::StdinMode>(*value);
    check_with_list<jobs::RosterEntry>(*value);
    check_with_list<jobs::Note>(*value);
    check_with_list<fabric::FabricEntry>(*value);
    check_with_list<fabric::FabricService>(*value);
    check_with_list<repo::RepoLoad>(*value);
  }
  // The same bytes as a JSON line: the readers of the JSON forms.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ui::read_ui_cmd(text);
  (void)ui::read_ui_frame(text);
  if (auto json = json::parse(text)) {
    (void)jobs::notes_from_json(*json);
    (void)jobs::note_from_json(*json);
    (void)jobs::receipt_from_json(*json);
    (void)fabric::probe_from_json(*json);
    (void)error::code_from_json(*json);
  }
  return 0;
}
