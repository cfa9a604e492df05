#pragma once
// One connection's jobs: the lane pair each job streams on, and the record of the tasks that
// stream a job's spools and its verdict to the client (job_streams.h starts them).
//
//   auto lanes = conn.lanes_for(job_id, mux);                 // (2n-1, 2n); none: refuse
//   start_streams(ex, mux, conn, entry, jobs::JobEntry::hold_output(entry), *lanes, from_out,
//                 from_err);
//   conn.stop_streams(job_id);                                // detach
//   if (!co_await conn.stop_and_drain(job_id, mux)) ...       // before job_attached: close
//   auto left = conn.release_streams();                       // teardown: orphan candidates
//
// Sequence numbers are byte offsets into the spools; a streamer reads the spool file, never the
// job's pipes, so a client that reads slowly slows its own connection and never the job.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/job_messages.h"
#include "core/sync/notifier.h"
#include "core/sync/stop_signal.h"
#include "core/wire/mux.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// Most bytes a streamer sends in one data chunk: one frame's worth with room to spare.
inline constexpr std::size_t kStreamChunk = 49152;

/// How long a re-attach or a resubmission waits for the job's earlier chunks to leave the
/// connection. A re-attach whose client reads nothing for that long loses the connection instead
/// of getting lanes it cannot trust; a resubmission is told to come again.
inline constexpr std::chrono::seconds kDrainLimit{30};

/// kDrainLimit, or the test-only override of it (read once).
std::chrono::milliseconds drain_limit();

/// Shared by the tasks streaming one job on one connection: how they are told to stop, and how
/// many of them still run.
struct StreamControl {
  std::atomic<bool> cancelled{false};
  std::atomic<int> live{0};
  /// The connection's data count (MuxHandle::data_queued) after the last chunk the tasks
  /// queued: once none runs, every chunk of theirs is counted by it.
  std::atomic<std::uint64_t> data_mark{0};
  /// The verdict task has ended: no job_exit follows from these tasks any more.
  std::atomic<bool> verdict_over{false};
  /// The verdict task queued the job's job_exit: what is left on the lanes is its tail.
  std::atomic<bool> exit_sent{false};
  core::sync::Notifier wake;   ///< bumped when cancelled
  core::sync::Notifier ended;  ///< bumped whenever one of the tasks ends

  void cancel() {
    cancelled.store(true);
    wake.notify();
  }

  /// Called by a streamer after each chunk it queued.
  void raise_data_mark(std::uint64_t mark) {
    std::uint64_t seen = data_mark.load();
    while (seen < mark && !data_mark.compare_exchange_weak(seen, mark)) {
    }
  }
};

/// What a drain does with the output still owed after a job_exit that went out.
enum class EarlierTail {
  cut,      ///< stopped: the caller streams the job again from offsets of its own
  deliver,  ///< sent in full first: the client was told how many bytes to expect
};

/// The job bookkeeping of one connection; touched only by its connection task.
class ConnJobs {
 public:
  /// A submission of this connection that had to wait in the connection registry: the job id
  /// and the token its waiting and parked records carry. A later submission of the same id
  /// (the client back on a new connection) makes records of its own, which the teardown of
  /// this connection must leave alone.
  struct Queued {
    std::string job_id;
    std::uint64_t token = 0;
  };
  /// Jobs this connection left waiting in the connection registry; never shortened.
  std::vector<Queued> queued;

  /// Set when the connection's reading side ends (the client went away) or the connection is
  /// torn down: waits its requests still run for leave their lines, and their programs end.
  std::shared_ptr<core::sync::StopSignal> gone = std::make_shared<core::sync::StopSignal>();

  /// The job's recorded pair, else the next free pair, recorded for it: 1 and 2 for the first
  /// job, then 3 and 4, wrapping after 253 and 254. A pair is free once nothing of its earlier
  /// job can still arrive on it: that job's streams have ended and every chunk they queued has
  /// left the multiplexer. A reply naming the pair overtakes queued chunks, so a pair given any
  /// sooner would carry the earlier job's tail as the new job's bytes. Giving the pair again
  /// drops the earlier job's record (attached again, it gets a free pair of its own). Nothing
  /// when all 127 pairs are taken: the caller refuses before anything starts.
  std::optional<LanePair> lanes_for(const std::string& job_id, const core::wire::MuxHandle& mux);

  /// True while this connection streams this very entry and its job_exit is still to come here.
  /// A record of an earlier run under the same id (swept meanwhile), or of streams whose verdict
  /// has gone out, does not count: the job_accepted of a resubmission must be followed by a
  /// job_exit of its own.
  bool streams(const jobs::JobEntry& entry) const;

  /// A job whose job_exit has gone out but whose pair is still taken by its output on the way:
  /// the pair that frees next without anything else ending. None when no pair is in that state.
  std::optional<std::string> pair_freeing_after_output(const core::wire::MuxHandle& mux);

  /// Stops this connection's streams of the job (its watcher count goes down by one); the lane
  /// pair stays recorded.
  void stop_streams(std::string_view job_id);

  /// Stops this connection's streams of the job, then waits until nothing any stream of the job
  /// ever started here can still put on its lanes: every such task has ended and every chunk it
  /// queued has left the multiplexer (or the connection is gone). A control reply queued next
  /// overtakes queued data, so without this old chunks could follow it on the lanes it names.
  /// False when that took longer than drain_limit(): the caller closes the connection (cut), or
  /// answers that the earlier output is still on its way (deliver).
  /// With EarlierTail::deliver, streams whose job_exit went out already are not stopped: the
  /// output that exit counts still arrives in full, before whatever the caller sends next.
  asio::awaitable<bool> stop_and_drain(std::string_view job_id, const core::wire::MuxHandle& mux,
                                       EarlierTail tail = EarlierTail::cut);

  /// Stops every stream of the connection; gives the jobs they were streaming.
  std::vector<std::shared_ptr<jobs::JobEntry>> release_streams();

  /// Records the tasks started for a job (start_streams).
  void record_streams(const std::string& job_id, std::shared_ptr<jobs::JobEntry> entry,
                      std::shared_ptr<StreamControl> control, std::uint8_t out_lane);

 private:
  /// Out lanes of the pairs that are not free (see lanes_for); forgets streams that hold none.
  std::bitset<256> taken_pairs(const core::wire::MuxHandle& mux);
  /// The job that held the pair before: its record and its ended streams go.
  void forget_holder(std::uint8_t out_lane);

  struct Streams {
    std::shared_ptr<jobs::JobEntry> entry;
    std::shared_ptr<StreamControl> control;
  };
  std::map<std::string, LanePair, std::less<>> lanes_;
  struct LaneUser {
    std::uint8_t out_lane = 0;
    std::string job_id;
    std::shared_ptr<StreamControl> control;
  };
  std::map<std::string, Streams, std::less<>> streams_;
  /// Every stream started on an out lane, kept until its tasks have ended (also after a stop)
  /// and its chunks have left the connection.
  std::vector<LaneUser> lane_users_;
  /// Jobs that were ever streamed on this connection: their chunks may still be queued.
  std::set<std::string, std::less<>> streamed_;
  std::uint8_t next_lane_ = 1;
};

}  // namespace merovane::agent::serve

// The streams themselves and the messages about a job, which callers of ConnJobs use with it.
#include "agent/serve/job_exit_recorder.h"
#include "agent/serve/job_messages.h"
#include "agent/serve/job_streams.h"
