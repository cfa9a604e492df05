#pragma once
// The ssh ControlMasters this process may have started. A master outlives the ssh run that
// started it by its ControlPersist time (90 s); a coordinator that stops asks each to exit
// instead, so that no connection to a worker stays open in its name.

#include <chrono>

#include "core/paths.h"
#include "core/wire/dial.h"

namespace merovane::core::wire {

/// Notes that an ssh run with master options for `dial` (which may start its master, and the
/// master of its jump host) is about to run. Noting a dial twice keeps one entry.
void note_started_master(const Dial& dial, const paths::Paths& dirs);

/// True when this process noted the master of control socket `socket` (it started it, or may
/// have).
bool master_noted(const std::filesystem::path& socket);

/// Ends a master on `dial`'s control socket, and on its jump host's, that this process did not
/// note: one left by an earlier process (a coordinator killed before it could end it) was made
/// under a host key checked back then, and nothing would end it. The next dial starts a master
/// of this process's own, checking the host key again. Blocks for at most `limit` per master.
void end_masters_left_behind(const Dial& dial, const paths::Paths& dirs,
                             std::chrono::milliseconds limit);

/// Asks every noted master, and the jump masters of the noted dials, to exit ("ssh -O exit"),
/// all at once, each run within `limit`, and forgets them. A master that is not running is
/// nothing to do. Blocks the calling thread until every run has ended.
void close_started_masters(std::chrono::milliseconds limit);

}  // namespace merovane::core::wire
