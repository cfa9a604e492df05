#pragma once
// What a peer may hand the daemon to keep, and how much of a kept text travels back. Whatever a
// peer stores comes back in heartbeats, lists and refusals, each of which must fit one frame
// (1 MiB): a peer that could store a 600 KB reason could make every later heartbeat unencodable
// and the worker unreachable. The README lists these limits.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/control/control.h"

namespace merovane::agent::serve {

/// A hello's client id and air id, and a gate preface's member name.
inline constexpr std::size_t kMaxPeerNameBytes = 256;
/// The reason of set_admission and of job_stop_all.
inline constexpr std::size_t kMaxReasonBytes = 1024;
/// A job id (it names the job's directory).
inline constexpr std::size_t kMaxJobIdBytes = 128;
/// One element of a job's argv, and one "name=value" of its environment: the kernel's own limit
/// for a single string handed to a program.
inline constexpr std::size_t kMaxArgBytes = 131072;

/// How much of the switch's stored reason the worker-local veto text repeats: a reason this worker
/// stored itself (a full request reason with the client id and requester) fits whole.
inline constexpr std::size_t kEchoedReasonBytes = 1600;
/// How much of a stored text a heartbeat reason or a refusal repeats.
inline constexpr std::size_t kEchoedTextBytes = 2048;
/// How much of a pool's `git status --porcelain` a workspace_applied answer carries.
inline constexpr std::size_t kStatusBytes = 65536;
/// How much of each text of a listed job row (argv0, repo, air id, client) is listed.
inline constexpr std::size_t kListedTextBytes = 256;

/// Whether `message` encodes as one frame.
bool fits_one_frame(const proto::control::Control& message);

/// The fewest rows, of `rows`, that a list must leave out to fit one frame, found by bisection:
/// `fits_without(k)` says whether the message fits with k rows left out. `rows` when even an
/// empty list does not fit.
std::size_t fewest_left_out(std::size_t rows, const std::function<bool(std::size_t)>& fits_without);

/// A peer's text (a job id, a client id, a member's name) as a reply's reason or message shows
/// it: its controls written out by the rule of every text for people
/// (core::text::escape_controls), so that another member's terminal never obeys what one member
/// named a job or called itself, then cut to `max` bytes. Fields that carry the text itself (a
/// job_id on the wire) keep its bytes.
std::string shown_text(std::string_view text, std::size_t max);

/// The refusal of a text a peer sent that is longer than the worker keeps: "{what} holds {n}
/// bytes, more than the {max} this worker takes - send a shorter one"; none when it fits.
std::optional<std::string> oversize_refusal(std::string_view what, std::string_view text,
                                            std::size_t max);

}  // namespace merovane::agent::serve
