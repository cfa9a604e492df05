#pragma once
// The files of a worktree's `.git` that git opens on the daemon's behalf, and what a job can
// leave there: git opens a FIFO and waits for a writer that never comes, follows a `commondir`
// into another repository, takes a stale lock for a live one, and reads its configuration from
// a file any job may rewrite. Before git runs on a worktree these are looked at without being
// opened; what the daemon's git cannot use is refused (where a job may still run beside it) or
// rebuilt (under the pool's exclusive lease, where nothing else uses the worktree).
//
// Everything here works on the folders the caller holds (`hold_worktree_at`): a name within
// them is reached piece by piece, never through a link, whatever a job swapped meanwhile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::agent::workspace {

/// The configuration of a pool's worktree, as the daemon keeps it: a clone of the pool's mirror
/// (named relative to the worktree, where git is started, as the apply and capture name it) with
/// the gc settings pinned, and nothing else.
std::string pool_config_text(std::string_view pool);

/// The first entry of the worktree's `.git` (held as `git_dir`) that the daemon's git would
/// open, or follow, and that is not a plain file (HEAD, the configuration, the index when
/// `with_index`, packed refs, the branch HEAD names and its log, the object store's side files),
/// or that must not be there at all (a `commondir`, which sends git to another repository). Its
/// name within `.git`, with what stands there; none when git may run.
std::optional<std::string> unusable_git_file(int git_dir, bool with_index);

/// Makes the `config` of the `.git` held as `git_dir` the daemon's own text for `pool` when it
/// holds anything else (whatever stands under the name is replaced, never followed or opened
/// for writing). True when it was rewritten; the error is the system's text.
tl::expected<bool, std::string> restore_pool_config(int git_dir, std::string_view pool);

/// The text of the plain file `name` (pieces separated by "/") of the folder held as `dir`,
/// reached without following a link and read as untrusted (no FIFO opened, at most `max_bytes`);
/// none when there is no such file.
std::optional<std::string> read_plain_file_at(int dir, std::string_view name,
                                              std::size_t max_bytes = std::size_t{1} << 20);

/// The first ignore or attribute file of the worktree held as `tree` (".gitignore",
/// ".gitattributes", at any depth, outside `.git` and the directories named `warm`) that is a
/// FIFO: git opens those and waits for a writer that never comes. Its path relative to the
/// worktree.
std::optional<std::string> fifo_git_would_read(int tree, const std::vector<std::string>& warm);

/// Removes every such FIFO; their relative paths, or the first failure's text.
tl::expected<std::vector<std::string>, std::string> remove_fifos_git_would_read(
    int tree, const std::vector<std::string>& warm);

/// What `heal_pool_git` found and did.
struct GitHeal {
  /// The entries of `.git` it removed or rewrote because the daemon's git could not use them
  /// (a lock no git holds, a FIFO or a directory in a file's place, a private index name taken,
  /// a configuration or exclude file a job wrote), each with what stood there.
  std::vector<std::string> rebuilt;
};

/// Brings the `.git` of `pool`'s worktree, held as `git_dir`, back to what the daemon's git can
/// use and what the commit alone decides: stale locks, the private index names, an index that
/// is not a plain file, exclude, attribute and sparse files, side files that send git
/// elsewhere, and anything but a plain file where git opens one; HEAD is made a plain branch
/// reference again when it is not one. Only under the pool's exclusive lease. The error names
/// the entry that could not be removed.
tl::expected<GitHeal, std::string> heal_pool_git(int git_dir, std::string_view pool);

}  // namespace merovane::agent::workspace
