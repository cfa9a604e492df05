/*
 * Keeps an ordered list of named members with their client ids, answers lookups on it, and moves
 * it to and from a TOML file. Reading runs from load_book through parse_book to read_member,
 * writing from save_book through book_toml. Edits change only the Book in memory, so a caller
 * loads, edits and then saves. Lookups tolerate repeated names and ids, because a loaded book is
 * not checked for them; add checks its input before it changes the book.
 */
#include "core/roster/roster.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config/toml_read.h"
#include "core/config/toml_text.h"
#include "core/fs/atomic_file.h"
#include "core/paths.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/error.h"

namespace merovane::core::roster {
namespace {

/// A book of many members with many air ids each is a few kilobytes; a hand-edited one with
/// overlong names is still read (and its names cut), so the cap only keeps a device or a huge
/// file out.
constexpr std::size_t kMaxBookBytes = std::size_t{16} << 20;

using config::tomlread::FieldSpec;
using config::tomlread::Result;
using config::append_toml_string;


// The callbacks write straight into m, so after a failed read it may be half filled; parse_book
// then returns the error and drops it. Neither valid_member_name nor valid_air_id runs here, so
// code that uses a loaded book cannot count on those rules.
Result read_member(const toml::node& node, Member& m) {
  const FieldSpec fields[] = {
      {"name", [&m](const toml::node& v) { return config::tomlread::read_string(v, m.name); },
       true},
      {"air_ids", [&m](const toml::node& v) {
         return config::tomlread::read_string_list(v, m.air_ids);
       }},
  };
  return config::tomlread::read_struct(node, "Member", fields, 1,
                                       config::tomlread::UnknownKeys::kSkip);
}

}  // namespace

bool valid_member_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return lower_or_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

bool valid_air_id(std::string_view id) {
  // "0123abcd" just meets the lower limit; "0123ABCD" fails the digit test, as capitals are not
  // folded.
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string AddError::message() const {
  switch (kind) {
    case Kind::BadName:
      return fmt::format(
          "'{}' is not a member name (lowercase letters, digits, . _ -; 1 to 32 characters, "
          "starting with a letter or digit)",
          value);
    case Kind::BadAirId:
      // The hello carries both: the client id names the client ("me@laptop"), the air id is what
      // the book holds.
      return fmt::format(
          "'{}' is not an air id (8 to 64 lowercase hexadecimal digits, as a client's hello "
          "carries it; not its client id)",
          value);
    case Kind::HeldByOther:
      return fmt::format("that client already belongs to {0} - drop it from {0} first", value);
  }
  // Reached only if kind holds none of the three enumerators; without it such a value would run
  // off the end of a function that returns a string.
  return {};
}

std::optional<std::string> Book::member_for_air(std::string_view air_id) const {
  for (const auto& m : members_in_order) {
    // The name is returned as a copy, so it stays valid when the book changes afterwards; drop_air
    // relies on that.
    if (std::find(m.air_ids.begin(), m.air_ids.end(), air_id) != m.air_ids.end()) return m.name;
  }
  return std::nullopt;
}

bool Book::member_holds(std::string_view name, std::string_view air_id) const {
  for (const auto& m : members_in_order) {
    if (m.name == name &&
        std::find(m.air_ids.begin(), m.air_ids.end(), air_id) != m.air_ids.end()) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Book::air_ids_of(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& m : members_in_order) {
    if (m.name == name) out.insert(out.end(), m.air_ids.begin(), m.air_ids.end());
  }
  return out;
}

std::vector<proto::jobs::RosterEntry> Book::members() const {
  std::vector<proto::jobs::RosterEntry> out;
  out.reserve(members_in_order.size());
  for (const auto& m : members_in_order) out.push_back({m.name, m.air_ids});
  return out;
}

tl::expected<AddOutcome, AddError> Book::add(const std::string& name, const std::string& air_id) {
  // Starting from an empty book, adding "0123abcd" to "ana" gives First, the same call again gives
  // Already, and adding "89abcdef" to "ana" gives Joined. Adding "0123abcd" to "bo" then gives
  // HeldByOther with value "ana". Every refusal returns before the book is touched.
  if (!valid_member_name(name)) return tl::unexpected(AddError{AddError::Kind::BadName, name});
  if (!valid_air_id(air_id)) return tl::unexpected(AddError{AddError::Kind::BadAirId, air_id});
  if (auto holder = member_for_air(air_id)) {
    if (*holder == name) return AddOutcome::Already;
    return tl::unexpected(AddError{AddError::Kind::HeldByOther, *holder});
  }
  for (auto& m : members_in_order) {
    if (m.name == name) {
      m.air_ids.push_back(air_id);
      return AddOutcome::Joined;
    }
  }
  members_in_order.push_back(Member{name, {air_id}});
  return AddOutcome::First;
}

std::optional<std::string> Book::drop_air(std::string_view air_id) {
  auto holder = member_for_air(air_id);
  if (!holder) return std::nullopt;
  // A loaded book may list the id in several tables or twice in one, so all of them are cleared,
  // though only the first holder is reported.
  for (auto& m : members_in_order) std::erase(m.air_ids, air_id);
  std::erase_if(members_in_order, [](const Member& m) { return m.air_ids.empty(); });
  return holder;
}

bool Book::forget(std::string_view name) {
  return std::erase_if(members_in_order, [&](const Member& m) { return m.name == name; }) > 0;
}

std::string Book::listing() const {
  if (members_in_order.empty()) return "empty";
  std::string out;
  for (const auto& m : members_in_order) {
    if (!out.empty()) out += '\n';
    out += fmt::format("member={} air_ids={}", m.name, fmt::join(m.air_ids, ","));
  }
  return out;
}

std::string book_toml(const Book& book) {
  // An empty book still writes the member key, as an array without elements, which parse_book
  // reads back as no members.
  if (book.members_in_order.empty()) return "member = []\n";
  std::string out;
  for (const auto& m : book.members_in_order) {
    if (!out.empty()) out += '\n';
    out += "[[member]]\nname = ";
    // Quoted through the helper because a name from a hand-written file may hold characters that
    // valid_member_name would refuse.
    append_toml_string(out, m.name);
    out += "\nair_ids = [";
    for (std::size_t i = 0; i < m.air_ids.size(); ++i) {
      if (i) out += ", ";
      append_toml_string(out, m.air_ids[i]);
    }
    out += "]\n";
  }
  return out;
}

tl::expected<Book, std::string> parse_book(std::string_view text) {
  auto doc = config::tomlread::parse_document(text);
  if (!doc) return tl::unexpected(config::tomlread::render(text, doc.error()));
  Book book;
  const FieldSpec root[] = {
      {"member", [&book](const toml::node& v) -> Result {
         auto arr = v.as_array();
         if (arr == nullptr) {
           return config::tomlread::fail_at(
               v, read::invalid_type(config::tomlread::unexpected(v), "a sequence"));
         }
         for (const toml::node& el : *arr) {
           Member m;
           // The first bad element ends the read, so a book is returned whole or not at all.
           if (auto r = read_member(el, m); !r) return r;
           book.members_in_order.push_back(std::move(m));
         }
         return {};
       }},
  };
  // Unknown keys are skipped rather than refused. They are not kept in Book either, so a load
  // followed by a save drops them.
  if (auto r = config::tomlread::read_struct(*doc, "Book", root, 0,
                                             config::tomlread::UnknownKeys::kSkip);
      !r) {
    return tl::unexpected(config::tomlread::render(text, r.error()));
  }
  return book;
}

std::filesystem::path book_path(const std::filesystem::path& home) {
  return home / "members.toml";
}

tl::expected<Book, std::string> load_book(const std::filesystem::path& home) {
  const auto path = book_path(home);
  // Written by hand as well as by the roster verb: a link a user made to it is followed.
  auto text = fs::read_home_file(path, fs::HomeFileKind{.hand_written = true, .max_bytes = kMaxBookBytes});
  if (!text) {
    if (text.error().code == ENOENT) return Book{};
    return tl::unexpected(text.error().target_text());
  }
  auto book = parse_book(*text);
  if (!book) return tl::unexpected(fmt::format("{}: {}", path.string(), book.error()));
  return book;
}

Book load_book_or_empty(const std::filesystem::path& home) {
  auto book = load_book(home);
  // The reason for a failure is lost here; a caller that must tell a broken book from a missing
  // one needs load_book.
  return book ? std::move(*book) : Book{};
}

tl::expected<void, std::string> save_book(const std::filesystem::path& home, const Book& book) {
  const std::string text = book_toml(book);
  // The directory has to exist before the write, since the temporary file is created beside the
  // book.
  if (auto ec = paths::make_home_dirs(home)) {
    return tl::unexpected(fmt::format("{}: {}", home.string(), ec.message()));
  }
  const auto path = book_path(home);
  // Beside the book, under a name nobody can plant a link at; a failure names the temporary
  // file, or the book for the rename.
  fs::AtomicWriteOptions options;
  options.mode = paths::kHomeFileMode;
  options.honour_umask = true;
  if (auto written = fs::write_file_atomic(path, text, options); !written) {
    return tl::unexpected(written.error().target_text());
  }
  return {};
}

}  // namespace merovane::core::roster
