#pragma once

// The coordinator's pinned ssh host keys: `known_hosts` in the home, read and written back with
// its pins sorted and its other lines kept.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/error.h"
#include "core/wire/dial.h"

namespace merovane::core::wire {

/// The part of a host name after its last "@", trailing "." removed, ASCII letters lowered.
std::string normalize(std::string_view host);

/// Whether `name` is the host that the hashed host field `field` stands for: "|1|salt|hash",
/// salt and hash in base64, the hash being HMAC-SHA1 of the name keyed by the salt (as
/// `ssh-keyscan -H` and `ssh-keygen -H` write them).
bool hashed_host_matches(std::string_view field, std::string_view name);

/// The in-memory form of the pin file.
struct TrustStore {
  /// Comment, marker ("@") and hashed ("|") lines, trimmed, in file order. Hashed lines are
  /// pins too: looked up by their host hash, and written back as they were.
  std::vector<std::string> kept;
  /// Normalized host name to its keys, each "type body": one per key type (a host scanned by
  /// `ssh-keyscan` has several), a later line of the same type replacing an earlier one.
  std::map<std::string, std::vector<std::string>> pins;

  /// Reads `known_hosts` of the home; a missing, unreadable or non-UTF-8 file is an empty store.
  static TrustStore load(const paths::Paths& dirs);
  /// Parses the text of a pin file.
  static TrustStore parse(std::string_view text);

  /// The file text: kept lines, then the pin lines sorted bytewise, one final newline.
  std::string text() const;

  /// Writes the file whole through a temporary file and a rename, creating the home when
  /// missing; readers see the old or the new file, never a part. Takes no lock: callers that
  /// read, change and write use `update`.
  sys::SysResult<void> save(const paths::Paths& dirs) const;

  /// Reads, changes and writes the pin file under an exclusive lock on "known_hosts.lock" beside
  /// it, so that concurrent updaters (other links, other programs that take the same lock) never
  /// lose each other's pins. `change` returns whether it changed the store; only then is the file
  /// written.
  static sys::SysResult<void> update(const paths::Paths& dirs,
                                     const std::function<bool(TrustStore&)>& change);

  /// Adds `key` ("type body") to the keys of the normalized `host`, in place of one of its type.
  void pin(std::string_view host, std::string key);

  /// The keys of the normalized `host`: those of its hashed lines, then its plain ones (one
  /// per type, the plain one winning).
  std::vector<std::string> keys_of(std::string_view host) const;

  /// True when the normalized `host` has a pin, plain or hashed.
  bool pinned(std::string_view host) const;

  /// Copies every key of the first pinned candidate to the normalized `id`, in place of the keys
  /// it had; returns the keys copied, or nothing (and nothing changes) when no candidate is
  /// pinned.
  std::vector<std::string> repin_under_id(std::string_view id,
                                          const std::vector<std::string>& candidates);
};

}  // namespace merovane::core::wire
