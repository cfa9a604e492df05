#pragma once
// Reading a file that someone else may have put in place: a repository's file,
// a worktree's, anything a job or a client could have replaced with a link, a
// FIFO, a device or a huge file.

#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "core/sys/error.h"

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
};

/// The bytes of a regular file of at most `options.max_bytes`. The open never
/// blocks (a FIFO without a writer, a terminal) and nothing beyond one byte
/// past the limit is read.
tl::expected<std::string, UntrustedReadError>
read_untrusted_file(const std::filesystem::path &path,
                    const UntrustedReadOptions &options = {});

/// The refusal in words: "not a regular file (a FIFO, socket or device)", "a directory",
/// "larger than N bytes", "a symbolic link, not followed", else the system's text.
std::string untrusted_read_reason(const UntrustedReadError &error,
                                  const UntrustedReadOptions &options);

/// read_untrusted_file for readers that report system errors: a failure is a SysError of call
/// "read" on `path` whose code is the system's (ENOENT for a missing file) or, for a refusal,
/// EISDIR, EINVAL (not a regular file), EFBIG (too large) or ELOOP (a link), with the reason
/// of untrusted_read_reason.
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
