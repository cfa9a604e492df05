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

/// What the daemon's git reads of the worktree held as `tree` beyond its tracked files, outside
/// `.git` and the folders named `warm` (which git is never let into).
struct WorktreeGitFiles {
  /// The first entry that git would open and wait on: an ignore or attribute file that is
  /// neither a file nor a link (a FIFO), or in a folder below the top, a `.git` that is not a
  /// folder (git follows it anywhere) or an entry at the top of a nested `.git` that is neither
  /// a file, a folder nor a link (git reads a nested repository's HEAD to tell it is one). Its
  /// path relative to the worktree.
  std::optional<std::string> special;
  /// Every ignore and attribute file (".gitignore", ".gitattributes" at any depth) that is a
  /// file or a link, relative to the worktree: whether git hides a file or how it reads one
  /// is theirs to decide, so one the commit does not carry must show.
  std::vector<std::string> rule_files;
};

/// One walk of the worktree for `WorktreeGitFiles`; links are never followed, folders that
/// cannot be opened or listed are passed over.
WorktreeGitFiles worktree_git_files(int tree, const std::vector<std::string>& warm);

/// Removes every entry `WorktreeGitFiles::special` would name; their relative paths, or the
/// first failure's text.
tl::expected<std::vector<std::string>, std::string> remove_fifos_git_would_read(
    int tree, const std::vector<std::string>& warm);

/// The first entry anywhere below the `.git` (or bare repository) held as `git_dir` that is
/// neither a plain file nor a folder, "<name> is <kind>": the daemon's git may open any of them
/// (every ref when it lists refs, every loose object it reads) and makes nothing else there.
std::optional<std::string> special_git_entry(int git_dir);

/// Removes every entry `special_git_entry` finds; "<name> (<kind>)" for each, or the first
/// failure's text. For a mirror, held under the pool's exclusive lease.
tl::expected<std::vector<std::string>, std::string> remove_special_git_entries(int git_dir);

/// Removes every entry of the object store of the `.git` held as `git_dir` that is neither a
/// plain file nor a folder, and links in its place the loose object of that name from the
/// mirror held as `mirror` when it has one (a local clone's loose objects are the mirror's).
/// "<name> (<kind>)" for each, or the first failure's text.
tl::expected<std::vector<std::string>, std::string> restore_special_objects(int git_dir,
                                                                            int mirror);

/// Removes the entry `path` (pieces separated by "/") of the worktree held as `tree`, whatever
/// it is, never through a link.
tl::expected<void, std::string> remove_worktree_entry(int tree, const std::string& path);

/// What `heal_pool_git` found and did.
struct GitHeal {
  /// The entries of `.git` it removed or rewrote because the daemon's git could not use them
  /// (a lock no git holds, a FIFO or a directory in a file's place, a private index name taken,
  /// a configuration or exclude file a job wrote), each with what stood there.
  std::vector<std::string> rebuilt;
};

/// Brings the `.git` of `pool`'s worktree, held as `git_dir`, back to what the daemon's git can
/// use and what the commit alone decides: stale locks, the private index names, an index that
/// is not a plain file, exclude, attribute and sparse files, replace refs, side files that send
/// git elsewhere, and anything but a plain file or a folder outside the object store; HEAD is made a plain branch
/// reference again when it is not one. Only under the pool's exclusive lease. The error names
/// the entry that could not be removed.
tl::expected<GitHeal, std::string> heal_pool_git(int git_dir, std::string_view pool);

}  // namespace merovane::agent::workspace
