#pragma once
// The error of every workspace operation: a machine code the client acts on and a sentence for
// the person behind it. The request tasks send it as workspace_refused with the pool name.

#include <string>

#include "proto/error_code.h"

namespace merovane::agent::workspace {

struct WorkspaceRefusal {
  proto::error::MachineCode code = proto::error::MachineCode::internal;
  std::string reason;
  bool operator==(const WorkspaceRefusal&) const = default;
};

inline WorkspaceRefusal internal_refusal(std::string reason) {
  return WorkspaceRefusal{proto::error::MachineCode::internal, std::move(reason)};
}

}  // namespace merovane::agent::workspace
