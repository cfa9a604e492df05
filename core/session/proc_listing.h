#pragma once
// The machine's processes as ProcRows, read from /proc: no `ps` run, no text to split, so a name
// holding a space ("tmux: server") or a program path with spaces stays whole.
//
//   auto rows = session::list_processes();
//   if (!rows) return;   // the listing was not read whole: decide nothing from it

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/session/bypass.h"

namespace merovane::core::session {

/// Every process under `proc_root`: pid from the directory name, comm and ppid from "stat" (the
/// name between the first "(" and the last ")"), argv from "cmdline" (NUL-separated words; args
/// joins them with single spaces), both decoded as UTF-8 with replacement. A process that ends
/// while it is being read is left out. The
/// error names what could not be read when the directory itself cannot be listed.
tl::expected<std::vector<ProcRow>, std::string> list_processes(
    const std::filesystem::path& proc_root = "/proc");

/// One process's row; none when it is gone or its stat does not read.
std::optional<ProcRow> read_process(const std::filesystem::path& proc_root, std::uint32_t pid);

}  // namespace merovane::core::session
