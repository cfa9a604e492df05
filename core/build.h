#pragma once
// This program's own build identity, as the welcome, the status snapshot and `--version` show it.
//
//   proto::version::BuildId id = merovane::core::build::build_id();   // semver, commit, ...
//   std::string_view v = merovane::core::build::build_id_static();     // "0.3.10+f5b4d1b58"

#include <string_view>

#include "proto/version.h"

namespace merovane::core::build {

/// A new BuildId with the four values fixed when this program was built.
proto::version::BuildId build_id();

/// The identity's text ("semver+commit", "-dirty" after it for a dirty build), computed on the
/// first call and kept for the life of the process; safe from any thread.
std::string_view build_id_static();

}  // namespace merovane::core::build
