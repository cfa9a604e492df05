#pragma once
// The rows of a worker's job list: one `JobRow` per job in its table, one `QueuedRow` per job that
// waits for its repository. They travel only inside job_listed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "proto/msgpack/record.h"

namespace merovane::proto::jobs {

/// The state of a job; any text outside the seven names is kept as `other`.
class JobState {
 public:
  enum class Kind : std::uint8_t {
    queued,
    parked,
    running,
    suspended,
    cancelling,
    finished,
    quarantined,
    other,
  };

  JobState() = default;
  explicit JobState(Kind kind) : kind_(kind) {}
  /// The state a text names, compared byte for byte; never fails.
  static JobState parse(std::string_view text);

  Kind kind() const { return kind_; }
  /// The text form: the state's name, or the text held by `other`.
  std::string_view text() const;
  bool operator==(const JobState&) const = default;

 private:
  Kind kind_ = Kind::queued;
  std::string other_;
};

struct JobRow {
  std::string job_id;
  /// The state's text form as the worker sent it; `state()` interprets it.
  std::string state;
  std::string argv0;
  std::uint64_t started_at_ms = 0;
  /// Bytes of standard output recorded in the spool so far (the next byte's sequence position).
  std::uint64_t next_seq_out = 0;
  std::uint64_t next_seq_err = 0;
  std::optional<std::string> repo;
  std::optional<std::string> air_id;
  /// The worker has queued the job's job_exit for sending.
  bool delivered = false;

  JobState parsed_state() const { return JobState::parse(state); }

  static constexpr std::string_view kWhat = "struct JobRow";
  static constexpr auto fields() {
    using msgpack::field;
    using msgpack::Presence;
    return std::tuple{field("job_id", &JobRow::job_id),
                      field("state", &JobRow::state),
                      field("argv0", &JobRow::argv0),
                      field("started_at_ms", &JobRow::started_at_ms),
                      field("next_seq_out", &JobRow::next_seq_out),
                      field("next_seq_err", &JobRow::next_seq_err),
                      field("repo", &JobRow::repo, Presence::may_end_sequence),
                      field("air_id", &JobRow::air_id, Presence::may_end_sequence),
                      field("delivered", &JobRow::delivered, Presence::may_end_sequence)};
  }
  bool operator==(const JobRow&) const = default;
};

struct QueuedRow {
  std::string job_id;
  std::string repo;
  std::string argv0;
  /// Place in the repository's queue, from 1.
  std::uint32_t position = 0;
  /// The job that holds the repository now.
  std::optional<std::string> ahead_job_id;
  /// How long the job has waited so far, in milliseconds (a duration, not a time stamp).
  std::uint64_t since_ms = 0;
  std::string client;
  /// The member whose job holds the repository, when the members book names one.
  std::optional<std::string> ahead_member;

  static constexpr std::string_view kWhat = "struct QueuedRow";
  static constexpr auto fields() {
    using msgpack::field;
    using msgpack::Presence;
    return std::tuple{field("job_id", &QueuedRow::job_id),
                      field("repo", &QueuedRow::repo),
                      field("argv0", &QueuedRow::argv0),
                      field("position", &QueuedRow::position),
                      field("ahead_job_id", &QueuedRow::ahead_job_id, Presence::may_end_sequence),
                      field("since_ms", &QueuedRow::since_ms),
                      field("client", &QueuedRow::client),
                      field("ahead_member", &QueuedRow::ahead_member, Presence::may_end_sequence)};
  }
  bool operator==(const QueuedRow&) const = default;
};

}  // namespace merovane::proto::jobs
