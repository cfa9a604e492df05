/*
 * Runs one roster edit as load, change in memory, save, print. The argument is split at its first
 * "=" into a verb and a value, and each verb leaves a one-line message that is held back until the
 * book has been written. With no argument the listing is printed and nothing is saved. A bad
 * argument returns before the save, so the stored book stays as it was.
 */
#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/members/members.h"
#include "core/roster/roster.h"

namespace merovane::agent::members {

int roster_cmd(const std::filesystem::path& home, const std::optional<std::string>& arg) {
  // An unreadable book stops the command here, even for a bare listing. Carrying on with an empty
  // book would let the save below replace the members already recorded.
  auto loaded = core::roster::load_book(home);
  if (!loaded) {
    fmt::print(stderr, "merovaned roster: the book is unreadable, fix it first: {}\n",
               loaded.error());
    return kExitSoftware;
  }
  core::roster::Book book = std::move(*loaded);
  if (!arg) {
    fmt::print("{}\n", book.listing());
    return kExitOk;
  }
  const std::string& a = *arg;
  const auto eq = a.find('=');
  if (eq == std::string::npos) {
    fmt::print(stderr,
               "merovaned roster: expects add=<name>:<air_id>, drop=<air_id> or forget=<name> - "
               "got '{}'\n",
               a);
    return kExitUsage;
  }
  const std::string verb = a.substr(0, eq);
  const std::string value = a.substr(eq + 1);
  std::string message;
  if (verb == "add") {
    // Only the first colon separates the two parts, so any later colon stays in the air id:
    // "ann:a:b" gives "ann" and "a:b".
    const auto colon = value.find(':');
    if (colon == std::string::npos) {
      fmt::print(stderr, "merovaned roster: add expects <name>:<air_id> - got '{}'\n", value);
      return kExitUsage;
    }
    const std::string name = value.substr(0, colon);
    const std::string air = value.substr(colon + 1);
    auto added = book.add(name, air);
    if (!added) {
      fmt::print(stderr, "merovaned roster: {}\n", added.error().message());
      return kExitUsage;
    }
    switch (*added) {
      case core::roster::AddOutcome::First:
        message = fmt::format("{}: first client {}", name, air);
        break;
      case core::roster::AddOutcome::Joined:
        message = fmt::format("{}: client {} joined", name, air);
        break;
      case core::roster::AddOutcome::Already:
        message = fmt::format("{}: already holds {}", name, air);
        break;
    }
  } else if (verb == "drop") {
    auto holder = book.drop_air(value);
    message = holder ? fmt::format("{}: client {} dropped", *holder, value)
                     : fmt::format("no member holds {}", value);
  } else if (verb == "forget") {
    message = book.forget(value) ? fmt::format("{}: forgotten, with every client", value)
                                 : fmt::format("no member named {}", value);
  } else {
    fmt::print(stderr, "merovaned roster: unknown verb '{}' (add, drop, forget)\n", verb);
    return kExitUsage;
  }
  // The save also runs when the edit changed nothing, such as a client already held or an unknown
  // name, so those cases can still end in a write error.
  if (auto saved = core::roster::save_book(home, book); !saved) {
    fmt::print(stderr, "merovaned roster: cannot write the book: {}\n", saved.error());
    return kExitSoftware;
  }
  fmt::print("{}\n{}\n", message, book.listing());
  return kExitOk;
}

}  // namespace merovane::agent::members
