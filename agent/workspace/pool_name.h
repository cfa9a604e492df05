#pragma once
// The name of a pool as the workspace code takes it: only ever made by its check, so a value of
// this type always names a path inside the work directory and clear of other pools' files. A
// request's name is checked where the request enters the daemon, a name read from the work
// directory where it is read; everything below takes the type and checks nothing again.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "agent/workspace/refusal.h"

namespace merovane::agent::workspace {

class PoolName {
 public:
  /// The longest pool name whose side files ("<pool>.contract.json") still fit one directory
  /// entry (255 bytes).
  static constexpr std::size_t kMaxBytes = 241;
  /// How much of a refused name the refusal repeats.
  static constexpr std::size_t kMaxEchoBytes = 256;

  /// Not empty, ".", ".." or ".git" (any case); only ASCII letters, digits, ".", "_" and "-";
  /// not the name of another pool's mirror or side file (ending ".git", ".prepare" or
  /// ".contract.json") or a moved-aside leftover (holding ".shell-" or ".git.broken-"); at most
  /// kMaxBytes long. Refusal: internal, "invalid repo name '{}'" (at most kMaxEchoBytes of the
  /// name).
  static tl::expected<PoolName, WorkspaceRefusal> parse(std::string_view text);

  const std::string& str() const { return name_; }

  friend bool operator==(const PoolName&, const PoolName&) = default;

 private:
  explicit PoolName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace merovane::agent::workspace
