#pragma once
// The members book `members.toml`: which durable member name each client (air) id belongs to.
//
//   core::roster::Book book = core::roster::load_book_or_empty(paths.home);
//   std::optional<std::string> who = book.member_for_air(hello.air_id);
//
// The daemon reads it to name a connection's member; the `roster` verb lists and edits it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "proto/job_values.h"

namespace merovane::core::roster {

/// 1 to 32 bytes of a-z, 0-9, ".", "_", "-", the first a letter or digit.
bool valid_member_name(std::string_view name);
/// 8 to 64 lowercase hexadecimal digits.
bool valid_air_id(std::string_view id);

struct Member {
  std::string name;
  std::vector<std::string> air_ids;
  bool operator==(const Member&) const = default;
};

enum class AddOutcome { First, Joined, Already };

/// Why `Book::add` refused; `message()` is the user-facing sentence.
struct AddError {
  enum class Kind { BadName, BadAirId, HeldByOther } kind;
  std::string value;  ///< the refused name or id, or the member holding the id
  std::string message() const;
};

/// The members in file order. A book read from a file is taken as it is (names need not be
/// unique nor ids disjoint); the edits below keep the books they build so.
struct Book {
  std::vector<Member> members_in_order;

  /// The first member, in book order, holding exactly `air_id`.
  std::optional<std::string> member_for_air(std::string_view air_id) const;
  /// Whether a member named `name` holds `air_id` (any table of that name).
  bool member_holds(std::string_view name, std::string_view air_id) const;
  /// Every air id of every table named `name`, in book order.
  std::vector<std::string> air_ids_of(std::string_view name) const;
  /// The roster reply's entries, in book order.
  std::vector<proto::jobs::RosterEntry> members() const;
  tl::expected<AddOutcome, AddError> add(const std::string& name, const std::string& air_id);
  /// Removes `air_id` everywhere, then every member left without ids; the first holder's name,
  /// or none (and no change) when nobody held it.
  std::optional<std::string> drop_air(std::string_view air_id);
  /// Removes every member named `name`; true when one was removed.
  bool forget(std::string_view name);
  /// "empty", or one "member={} air_ids={}" line per member joined by newlines.
  std::string listing() const;

  bool operator==(const Book&) const = default;
};

/// The TOML text `save_book` writes.
std::string book_toml(const Book& book);
/// Reads a book from TOML text; the error is the parser's or reader's message.
tl::expected<Book, std::string> parse_book(std::string_view text);

/// `members.toml` in `home`.
std::filesystem::path book_path(const std::filesystem::path& home);
/// The book of `home`; a missing file is an empty book; the error is "<path>: <reason>".
tl::expected<Book, std::string> load_book(const std::filesystem::path& home);
/// load_book with every failure read as an empty book.
Book load_book_or_empty(const std::filesystem::path& home);
/// Writes the book through "members.toml.<pid>" and a rename.
tl::expected<void, std::string> save_book(const std::filesystem::path& home, const Book& book);

}  // namespace merovane::core::roster
