/*
 * Looks environment variables up afresh on each call and turns them into text, numbers, durations,
 * a yes or no, or a pause. Every reader goes through test_override_text, which keeps unset apart
 * from empty.
 */
#include "core/test_overrides.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/text/decimal.h"

namespace merovane::core {

std::optional<std::string_view> test_override_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::uint64_t> test_override_number(const char* name) {
  const std::optional<std::string_view> value = test_override_text(name);
  if (!value) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(*value);
}

std::chrono::milliseconds test_override_ms(const char* name, std::chrono::milliseconds fallback) {
  const std::optional<std::uint64_t> ms = test_override_number(name);
  // The limit is checked while the value is still unsigned, before the cast to a signed count.
  // Zero passes: "0" gives 0 ms, not the fallback.
  if (!ms || *ms > kMaxOverrideMs) return fallback;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

void pass_test_gate(const char* name) {
  const std::optional<std::string_view> path = test_override_text(name);
  if (!path) return;
  const std::string fifo(*path);
  struct stat st {};
  if (::stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // This open blocks until a writer opens the FIFO; the loop below then discards data until read
  // returns 0, once every writer has closed.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

bool simulations_allowed() {
  const std::optional<std::string_view> allow = test_override_text(test_env::kAllowSimulate);
  return allow && *allow == "1";
}

}  // namespace merovane::core
