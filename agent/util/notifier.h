#pragma once
// The daemon's names for the shared change counter and latest-value channel.

#include <optional>

#include "core/sync/notifier.h"
#include "core/sync/watch.h"

namespace merovane::agent::util {

using Notifier = core::sync::Notifier;

/// A latest-value channel that is empty until the first publish: get() gives none before it.
template <class T>
using Watch = core::sync::Watch<std::optional<T>>;

}  // namespace merovane::agent::util
