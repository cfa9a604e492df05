#pragma once

// The lanes of one connection as a test client sees them, booked to jobs in the order the bytes
// and the replies arrived. Header-only.
//
//   LaneBook book;
//   ASSERT_TRUE(book.pump_until(c, [&] { return book.answered() == n; }));
//   ASSERT_TRUE(book.pump_until(c, [&] { return book.all_delivered(); }));
//   EXPECT_EQ(book.out["j1"], slurp(job_dir(home, "j1") / "out.log"));

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tests/support/wire_client.h"

namespace merovane::testing {

/// The lanes of one connection as its client sees them: every byte belongs to the job whose
/// job_accepted or job_attached last named its lane, so a byte of one job that arrives after
/// another job's reply on the same lanes lands in that other job. Fed by `WireClient::recv`
/// alone, which returns at each control message with exactly the bytes that came before it.
struct LaneBook {
  std::map<std::uint8_t, std::string> owner;
  std::map<std::string, std::string> out;
  std::map<std::string, std::string> err;
  std::map<std::string, ctl::JobAccepted> accepted;
  std::map<std::string, ctl::JobRejected> rejected;
  std::map<std::string, ctl::JobExit> exits;
  std::map<std::string, ctl::Error> errors;  ///< by the job id they name
  std::string unowned;  ///< bytes on a lane no reply named

  /// Reads the next message (heartbeats too) and books it; false at the end or after `limit`.
  bool pump(WireClient& c, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<ctl::Control> msg = c.recv(limit);
    settle(c);
    if (!msg) return false;
    if (auto* acc = std::get_if<ctl::JobAccepted>(&*msg)) {
      name_lanes(acc->job_id, acc->out_lane, acc->err_lane);
      accepted[acc->job_id] = *acc;
    } else if (auto* att = std::get_if<ctl::JobAttached>(&*msg)) {
      name_lanes(att->job_id, att->out_lane, att->err_lane);
    } else if (auto* rej = std::get_if<ctl::JobRejected>(&*msg)) {
      rejected[rej->job_id] = *rej;
    } else if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) {
      exits[ex->job_id] = *ex;
    } else if (auto* e = std::get_if<ctl::Error>(&*msg)) {
      errors[e->job_id.value_or("")] = *e;
    }
    return true;
  }

  /// Pumps until `done` holds; false when the stream ends or after `limit`.
  template <class Done>
  bool pump_until(WireClient& c, Done done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(c, left)) return false;
    }
    return true;
  }

  std::size_t answered() const { return accepted.size() + rejected.size(); }

  /// Bytes booked so far, on every lane.
  std::uint64_t booked() const {
    std::uint64_t n = unowned.size();
    for (const auto& [id, bytes] : out) n += bytes.size();
    for (const auto& [id, bytes] : err) n += bytes.size();
    return n;
  }

  /// Every accepted job has exited and the lanes have carried as many bytes as their exits
  /// count, whichever job they were booked to.
  bool all_delivered() const {
    std::uint64_t expected = 0;
    for (const auto& [id, acc] : accepted) {
      auto ex = exits.find(id);
      if (ex == exits.end()) return false;
      expected += ex->second.out_bytes + ex->second.err_bytes;
    }
    std::uint64_t booked = unowned.size();
    for (const auto& [id, acc] : accepted) booked += size_of(out, id) + size_of(err, id);
    return booked >= expected;
  }

 private:
  static std::size_t size_of(const std::map<std::string, std::string>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? 0 : it->second.size();
  }
  void name_lanes(const std::string& id, std::uint8_t out_lane, std::uint8_t err_lane) {
    owner[out_lane] = id;
    owner[err_lane] = id;
  }
  void settle(WireClient& c) {
    for (int lane = 1; lane <= 254; ++lane) {
      const std::string& bytes = c.lane(static_cast<std::uint8_t>(lane));
      if (bytes.empty()) continue;
      auto who = owner.find(static_cast<std::uint8_t>(lane));
      if (who == owner.end()) {
        unowned += bytes;
      } else {
        (lane % 2 == 1 ? out : err)[who->second] += bytes;
      }
    }
    c.clear_lanes();
  }
};

/// The refusal of a submission (or with `attach` of an attach, or a submission of a job that
/// runs already) that finds every lane pair of its connection taken; `freeing`: the job whose
/// exit went out and whose pair frees once its output has arrived.
inline std::string no_free_lanes_reason(const std::string& id, bool attach = false,
                                        const std::optional<std::string>& freeing = std::nullopt) {
  const std::string head = fmt::format(
      "job {} not {}: all 127 lane pairs of this connection carry other jobs' output - ", id,
      attach ? "attached" : "started");
  const char* elsewhere = attach ? "attach to it" : "submit it";
  if (freeing) {
    return head + fmt::format("job {} has exited and its pair frees once its output has arrived "
                              "here; or {} on another connection",
                              *freeing, elsewhere);
  }
  return head + fmt::format("{} on another connection, or detach a job here or wait for one to end",
                            elsewhere);
}

}  // namespace merovane::testing
