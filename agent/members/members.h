#pragma once
// The membership verbs of `merovaned`: `roster` (the members book), `gate` (a hardened member's
// forced command), `wall` (lifting and restoring that forced command for a ceremony) and
// `ceremony` (the lease that tells other clients a ceremony is under way). All synchronous.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/paths.h"

namespace merovane::agent::members {

/// `roster`: bare lists the book; add=<name>:<air_id>, drop=<air_id>, forget=<name> edit it.
/// 0, 64 (a malformed or refused argument) or 70 (a book that cannot be read or written).
int roster_cmd(const std::filesystem::path& home, const std::optional<std::string>& arg);

/// `gate --member M`: decides SSH_ORIGINAL_COMMAND and replaces the process with this program's
/// own executable running the relay or an allowed verb. Returns only on refusal (77) or when the
/// replacement fails (70).
int gate_cmd(const std::string& member);

/// `wall open|close --member M`. Verdict lines on standard output; 0, 64 (a name that breaks the
/// member-name rule) or 70. Runs of the verb on one machine are serialised by a lock file.
int wall_cmd(const core::paths::Paths& paths, const std::string& action,
             const std::string& member);

/// `ceremony take|refresh|release --principal P [--host H]`. 0, 64 (a principal or host that
/// could forge a verdict line), 70 (the lease cannot be written) or 75 (held by another).
int ceremony_cmd(const core::paths::Paths& paths, const std::string& action,
                 const std::string& principal, const std::optional<std::string>& host);

/// The wall record of `member`: "wall.<member>" in the run directory.
std::filesystem::path wall_record_path(const std::filesystem::path& run_dir,
                                       std::string_view member);
/// The lock file every wall run holds.
std::filesystem::path wall_lock_path(const std::filesystem::path& run_dir);

/// Replaces the key file through "merovane-wall.<pid>" beside it, mode 0600; the error is
/// "<path>: <reason>".
tl::expected<void, std::string> write_key_file(const std::filesystem::path& path,
                                               std::string_view text);

/// Why a ceremony principal or host is refused: a blank, "=", a control or invisible format
/// character (core::text::shows_as_is) or bytes that are not UTF-8 would let it forge fields of
/// the verdict line or turn another member's terminal. None when it is fine.
std::optional<std::string> verdict_field_problem(std::string_view what, std::string_view value);

}  // namespace merovane::agent::members
