#pragma once
// Reading a file that someone else may have put in place: a repository's file,
// a worktree's, anything a job or a client could have replaced with a link, a
// FIFO, a device or a huge file.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

struct UntrustedReadOptions {
  /// A larger file is refused; a file that grows past it while it is read as
  /// well.
  std::size_t max_bytes = std::size_t{1} << 20;
  /// Whether a symbolic link as the last component is followed (to a file that
  /// must still be a regular one). Off: a link is refused with ELOOP.
  bool follow_last_link = true;
};

struct UntrustedReadError {
  enum class Kind {
    io, ///< the system refused; `code` says why (ENOENT: missing, ELOOP: a
        ///< link)
    directory,   ///< a directory
    not_regular, ///< a FIFO, socket or device
    too_large,   ///< more than `max_bytes`
  };
  Kind kind = Kind::io;
  int code = 0; ///< errno, for io only
  /// The refusal in words, the one text every reader gives: "a directory", "a socket", "not a
  /// regular file (a FIFO, socket or device)" for the others, "larger than N bytes", "a symbolic
  /// link, not followed", else the system's text for `code`.
  std::string reason = {};
  /// What the reader saw of the object it opened and refused (a directory, a FIFO, a file over
  /// the cap); none when the open itself failed.
  std::optional<struct stat> stat = std::nullopt;

  /// True when nothing stands under the name.
  bool missing() const { return kind == Kind::io && code == ENOENT; }
};

/// A file read whole, with what fstat said of that very file before it was read: callers that
/// must tell later whether the name still denotes the same file compare against it.
struct UntrustedFile {
  std::string bytes;
  struct stat stat {};
};

/// A regular file of at most `max_bytes` when it was opened, open for reading.
struct UntrustedOpen {
  sys::UniqueFd fd;
  struct stat stat {};
};

/// Opens `path` as read_untrusted does, without reading it: for readers that read parts of a
/// file (at offsets) rather than all of it.
tl::expected<UntrustedOpen, UntrustedReadError>
open_untrusted(const std::filesystem::path &path,
               const UntrustedReadOptions &options = {});

/// open_untrusted of `path` relative to the directory open as `dirfd` (AT_FDCWD: as
/// open_untrusted).
tl::expected<UntrustedOpen, UntrustedReadError>
open_untrusted_at(int dirfd, const std::filesystem::path &path,
                  const UntrustedReadOptions &options = {});

/// The bytes of a regular file of at most `options.max_bytes`, and its stat. The open never
/// blocks (a FIFO without a writer, a terminal) and nothing beyond one byte past the limit is
/// read.
tl::expected<UntrustedFile, UntrustedReadError>
read_untrusted(const std::filesystem::path &path,
               const UntrustedReadOptions &options = {});

/// read_untrusted of `path` relative to the directory open as `dirfd`.
tl::expected<UntrustedFile, UntrustedReadError>
read_untrusted_at(int dirfd, const std::filesystem::path &path,
                  const UntrustedReadOptions &options = {});

/// read_untrusted, the bytes alone.
tl::expected<std::string, UntrustedReadError>
read_untrusted_file(const std::filesystem::path &path,
                    const UntrustedReadOptions &options = {});

/// How the reader would judge an object of status `st` (from lstat when the name itself is
/// looked at, so a link is refused unless `options.follow_last_link`): none when it would read
/// it. For callers that must look at a file without opening it.
std::optional<UntrustedReadError>
untrusted_refusal(const struct stat &st, const UntrustedReadOptions &options);

/// A refusal of read_untrusted as a SysError of call "read" on `path`: its code is the system's
/// (ENOENT for a missing file) or, for a refusal, EISDIR, EINVAL (not a regular file), EFBIG
/// (too large) or ELOOP (a link), and its reason the refusal's.
sys::SysError untrusted_read_error(const std::filesystem::path &path,
                                   const UntrustedReadError &error);

/// read_untrusted_file for readers that report system errors (see untrusted_read_error).
sys::SysResult<std::string>
read_untrusted_or_error(const std::filesystem::path &path,
                        const UntrustedReadOptions &options = {});

/// A file of the program's home or state directory: read through read_untrusted_or_error, so
/// a FIFO, a device or a huge file put there never stalls or floods its reader.
struct HomeFileKind {
  /// Whether a link a user made to the file is followed (to a regular file within the cap):
  /// for files people write by hand and may keep elsewhere (a dotfiles checkout). The files
  /// the programs write themselves are replaced by a rename, never a link: a link there was
  /// not made by them and is refused.
  bool hand_written = false;
  std::size_t max_bytes = std::size_t{1} << 20;
};

/// Reads the home file `path` of `kind`.
sys::SysResult<std::string> read_home_file(const std::filesystem::path &path,
                                           const HomeFileKind &kind);

} // namespace merovane::core::fs
