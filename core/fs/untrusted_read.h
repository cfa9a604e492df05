#pragma once
// Reading a file that someone else may have put in place: a repository's file,
// a worktree's, anything a job or a client could have replaced with a link, a
// FIFO, a device or a huge file.

#include <cstddef>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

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

} // namespace merovane::core::fs
