#pragma once

#include "core/text/join.h"  // IWYU pragma: export

namespace merovane::agent::util {

using core::text::join;

}  // namespace merovane::agent::util
