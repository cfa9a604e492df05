#pragma once
// The id of a job as a submission names it: only ever made by its check, so a value of this type
// fits what the worker keeps and names a directory of its own under "jobs". A submission's id is
// checked once, where the submission is admitted; the stages after it take the type.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "proto/error_code.h"

namespace merovane::agent::serve {

/// Why a job id was refused: the code and sentence of the job_rejected answer.
struct JobIdRefusal {
  proto::error::MachineCode code = proto::error::MachineCode::internal;
  std::string reason;
  bool operator==(const JobIdRefusal&) const = default;
};

class JobId {
 public:
  /// At most `kMaxJobIdBytes` (payload_too_big, the limits' oversize text), then a plain file
  /// name: not empty, "." or "..", no "/" or NUL (internal, the job table's own text).
  static tl::expected<JobId, JobIdRefusal> parse(std::string_view text);

  const std::string& str() const { return id_; }

  friend bool operator==(const JobId&, const JobId&) = default;

 private:
  explicit JobId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

}  // namespace merovane::agent::serve
