/*
 * Derives the shortened timings for tests and picks the set this process runs with from the
 * environment. from_env starts from the defaults or from fast, then replaces the link ages, which
 * scaled leaves whole.
 */
#include "coord/timing.h"

#include <cstdlib>
#include <string_view>

namespace merovane::coord {

Timing Timing::scaled(int divisor) const {
  Timing t = *this;
  auto div = [divisor](Millis& m) {
    // Integer division truncates: 50 ms over 20 gives 2 ms, and over 100 gives 0, which the next
    // line raises to 1 ms.
    m = m / divisor;
    if (m < Millis(1)) m = Millis(1);
  };
  // The pointers rewrite the copy in place; a Millis field added to Timing stays unscaled until it
  // is listed here.
  for (Millis* m : {&t.registry_period, &t.connect_limit, &t.handshake_limit, &t.silence_limit,
                    &t.job_list_refresh, &t.relay_words_grace, &t.backoff_initial, &t.backoff_max,
                    &t.backoff_floor, &t.stable_link, &t.quick_end, &t.sshd_refused_wait,
                    &t.announced_wait, &t.down_cap_window, &t.down_cap, &t.announce_poll,
                    &t.accept_retry, &t.snapshot_focused, &t.snapshot_unfocused,
                    &t.snapshot_write_limit}) {
    div(*m);
  }
  return t;
}

Timing Timing::fast() {
  const Timing whole;
  Timing t = whole.scaled(20);
  t.connect_limit = whole.connect_limit;
  t.handshake_limit = whole.handshake_limit;
  t.silence_limit = whole.silence_limit;
  return t;
}

bool fast_test_timing() {
  const auto v = core::test_override_text(kTestTimingEnv);
  return v && *v == "fast";
}

Timing Timing::from_env() {
  Timing t = fast_test_timing() ? fast() : Timing{};
  t.link_ages = LinkAges::from_env();
  return t;
}

LinkAges LinkAges::from_env() {
  LinkAges ages;
  ages.stale_after = core::test_override_ms(core::test_env::kCoordStaleAfterMs, ages.stale_after);
  ages.lost_after = core::test_override_ms(core::test_env::kCoordLostAfterMs, ages.lost_after);
  return ages;
}

}  // namespace merovane::coord
