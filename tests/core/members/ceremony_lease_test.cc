// The ceremony lease: claims, verdict lines and the file.
#include "core/wall/lease.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::core::wall {
namespace {

// Lease fields run principal, host, start, refreshed, ttl. Time is passed in as plain seconds, so
// every expected number can be worked out from t0.
TEST(CeremonyLease, ClaimsAndVerdicts) {
  const std::uint64_t t0 = 1'000'000;
  Claim first = claim_ceremony_lease(std::nullopt, "p", "h", t0);
  EXPECT_EQ(first.kind, ClaimKind::Taken);
  EXPECT_EQ(first.lease, (Lease{"p", "h", t0, t0, 180}));
  EXPECT_EQ(format_lease_verdict(first, t0), "verdict=taken holder=p@h ttl=180");

  // Ownership follows the principal alone: p claiming from h2 refreshes, moving host and refreshed
  // while start stays at t0.
  Claim again = claim_ceremony_lease(first.lease, "p", "h2", t0 + 60);
  EXPECT_EQ(again.kind, ClaimKind::Refreshed);
  EXPECT_EQ(again.lease, (Lease{"p", "h2", t0, t0 + 60, 180}));
  EXPECT_EQ(format_lease_verdict(again, t0 + 60), "verdict=refreshed holder=p@h2 left=180");

  // Expiry counts from the last refresh, 70 + 180 = 250 past t0, while since counts from start. At
  // t0 + 100 that gives since=100 and left=150.
  Lease held{"p", "h", t0, t0 + 70, 180};
  Claim q = claim_ceremony_lease(held, "q", "x", t0 + 100);
  EXPECT_EQ(q.kind, ClaimKind::Held);
  EXPECT_EQ(format_lease_verdict(q, t0 + 100), "verdict=held by=p@h since=100 left=150");

  // The boundary is exclusive: at exactly t0 + 250 the lease has already lapsed, so q takes over
  // with expired=0.
  Claim over = claim_ceremony_lease(held, "q", "x", t0 + 70 + 180);
  EXPECT_EQ(over.kind, ClaimKind::TookOver);
  EXPECT_EQ(over.lease, (Lease{"q", "x", t0 + 250, t0 + 250, 180}));
  EXPECT_EQ(format_lease_verdict(over, t0 + 250), "verdict=took-over from=p@h expired=0");
  EXPECT_EQ(format_lease_verdict(claim_ceremony_lease(held, "q", "x", t0 + 300), t0 + 300),
            "verdict=took-over from=p@h expired=50");
  // A lapsed lease of one's own is refreshed, not taken anew.
  EXPECT_EQ(claim_ceremony_lease(held, "p", "h", t0 + 999).kind, ClaimKind::Refreshed);
  // Past expiry, left stops at 0 instead of wrapping below zero.
  EXPECT_EQ(held_verdict(held, t0 + 999), "verdict=held by=p@h since=999 left=0");

  // A plain unsigned sum would wrap to 178 and make the lease look long expired; the expiry
  // saturates at UINT64_MAX instead.
  Lease forever{"p", "h", 0, UINT64_MAX - 1, 180};
  EXPECT_EQ(lease_expiry(forever), UINT64_MAX);
  EXPECT_TRUE(lease_in_force(forever, UINT64_MAX - 1));
  EXPECT_EQ(lease_held_by_other(held, "p"), std::nullopt);
  EXPECT_EQ(lease_held_by_other(held, "q"), held);
  EXPECT_EQ(lease_held_by_other(std::nullopt, "q"), std::nullopt);
}

TEST(CeremonyLease, FileForm) {
  // The quote in the principal checks escaping on write and unescaping on read.
  const Lease l{"p\"", "h", 1, 2, 180};
  EXPECT_EQ(lease_json(l),
            "{\n  \"principal\": \"p\\\"\",\n  \"host\": \"h\",\n  \"start\": 1,\n  "
            "\"refreshed\": 2,\n  \"ttl_secs\": 180\n}");
  EXPECT_EQ(parse_lease(lease_json(l)), l);
  // A missing ttl_secs falls back to 180; the other four fields have no such default.
  EXPECT_EQ(parse_lease(R"({"principal":"p","host":"h","start":1,"refreshed":2})"),
            (Lease{"p", "h", 1, 2, 180}));
  // A duplicate key, a negative time or a wrongly typed field rejects the whole lease.
  for (const char* bad : {"", "[]", "not json", R"({"principal":"p","host":"h","start":1})",
                          R"({"principal":"p","principal":"q","host":"h","start":1,"refreshed":2})",
                          R"({"principal":"p","host":"h","start":-1,"refreshed":2})",
                          R"({"principal":1,"host":"h","start":1,"refreshed":2})"}) {
    EXPECT_EQ(parse_lease(bad), std::nullopt) << bad;
  }

  testing::TempDir tmp;
  paths::Paths p{tmp.path(), tmp.path() / "s", tmp.path() / "l", tmp.path() / "r" / "un"};
  EXPECT_EQ(read_ceremony_lease(p), std::nullopt);
  ASSERT_TRUE(write_ceremony_lease(p, l));
  EXPECT_EQ(read_ceremony_lease(p), l);
  // Refreshed at 2 with a ttl of 180, the lease holds at 100 and has lapsed at 182.
  EXPECT_EQ(lease_principal_in_force(p, 100), "p\"");
  EXPECT_EQ(lease_principal_in_force(p, 182), std::nullopt);
  ASSERT_TRUE(remove_ceremony_lease(p));
  // Removal is idempotent: the second call finds no lease and still succeeds.
  ASSERT_TRUE(remove_ceremony_lease(p));
  EXPECT_EQ(read_ceremony_lease(p), std::nullopt);
}

}  // namespace
}  // namespace merovane::core::wall
