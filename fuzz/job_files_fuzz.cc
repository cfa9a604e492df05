// libFuzzer target over the readers of a job directory's meta.json and exit.json. A job can write
// its own directory, so a restarted daemon reads these files as untrusted bytes: any input must
// give a value or a one-line error, never a crash or a sanitizer report, and whatever reads must
// write back to bytes that read as the same value and write again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/jobs/job_files.h"

namespace {

namespace jobs = merovane::agent::jobs;

template <class Read, class Write>
void check(std::string_view text, Read read, Write write) {
  auto value = read(text);
  if (!value) {
    if (value.error().empty() || value.error().find('\n') != std::string::npos) std::abort();
    return;
  }
  std::string bytes = write(*value);
  auto again = read(bytes);
  if (!again || !(*again == *value) || write(*again) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, jobs::read_job_meta, jobs::job_meta_json);
  check(text, jobs::read_exit_record, jobs::exit_record_json);
  return 0;
}
