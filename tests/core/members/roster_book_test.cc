// The members book in memory and in members.toml.
#include "core/roster/roster.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::core::roster {
namespace {

namespace fs = std::filesystem;

// The stream closes at the end of the statement, so the file is complete before the next read. The
// directory must exist already.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(RosterBook, NameAndIdRules) {
  const std::string n32(32, 'a');
  for (std::string ok : std::vector<std::string>{"a", "7bc", "a.b_c-d", n32}) EXPECT_TRUE(valid_member_name(ok)) << ok;
  // A dot, underscore or dash may stand inside a name but not first, and 33 letters is one too
  // many.
  for (std::string bad : std::vector<std::string>{"", "Alice", "-a", ".a", "_a", n32 + "a", "a b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(valid_member_name(bad)) << bad;
  }
  // Ids are lower-case hex: 8 and 64 digits pass, 7 and 65 fail, as do capitals, g and a colon.
  EXPECT_TRUE(valid_air_id("0123abcd"));
  EXPECT_TRUE(valid_air_id(std::string(64, 'f')));
  for (std::string bad : std::vector<std::string>{"0123abc", std::string(65, 'a'), std::string("0123ABCD"), std::string("0123abcg"),
                          std::string("0123:bcd")}) {
    EXPECT_FALSE(valid_air_id(bad)) << bad;
  }
}

TEST(RosterBook, ReadsWhatItWritesAndToleratesExtras) {
  Book b;
  ASSERT_EQ(b.add("alice", "0123abcd"), AddOutcome::First);
  ASSERT_EQ(b.add("alice", "89abcdef"), AddOutcome::Joined);
  ASSERT_EQ(b.add("bob", "00000000"), AddOutcome::First);
  EXPECT_EQ(book_toml(b),
            "[[member]]\nname = \"alice\"\nair_ids = [\"0123abcd\", \"89abcdef\"]\n\n"
            "[[member]]\nname = \"bob\"\nair_ids = [\"00000000\"]\n");
  EXPECT_EQ(parse_book(book_toml(b)), b);
  // An empty book is written as an explicit empty array, yet an empty file reads back as the same
  // book.
  EXPECT_EQ(book_toml(Book{}), "member = []\n");
  EXPECT_EQ(parse_book("member = []\n"), Book{});
  EXPECT_EQ(parse_book(""), Book{});
  // Keys the book does not know are skipped, and a member without air_ids gets an empty list.
  auto extra = parse_book("owner = \"x\"\n[[member]]\nname = \"a\"\nnote = 1\n");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->members_in_order, (std::vector<Member>{{"a", {}}}));
  // A hand-edited name with quotes survives a round trip.
  Book odd{{{"q\"\\\n", {"x"}}}};
  EXPECT_EQ(parse_book(book_toml(odd)), odd);

  auto missing = parse_book("[[member]]\nair_ids = []\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `name`"), std::string::npos) << missing.error();
  auto wrong = parse_book("member = 3\n");
  ASSERT_FALSE(wrong);
  // TOML allows a key only once in a table, so the second name is an error and does not win over
  // the first.
  auto dup = parse_book("[[member]]\nname = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("name"), std::string::npos) << dup.error();
}

TEST(RosterBook, LoadSaveAndTheDaemonsForgivingRead) {
  testing::TempDir tmp;
  const fs::path home = tmp.path() / "h";
  // Nothing has made this directory yet: a missing book is an empty book, not an error, and
  // save_book below creates the directory itself.
  EXPECT_EQ(load_book(home), Book{});
  Book b;
  b.add("alice", "0123abcd");
  ASSERT_TRUE(save_book(home, b));
  EXPECT_EQ(load_book(home), b);
  EXPECT_FALSE(fs::exists(home / ("members.toml." + std::to_string(::getpid()))));
  put(home / "members.toml", "[[member]]\nair_ids = [\"0123abcd\"]\n");
  auto broken = load_book(home);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind((home / "members.toml").string() + ": ", 0), 0u) << broken.error();
  EXPECT_EQ(load_book_or_empty(home), Book{});
  fs::remove(home / "members.toml");
  // A directory in the file's place is not the same as a missing file: load_book fails, while
  // load_book_or_empty still gives an empty book.
  fs::create_directory(home / "members.toml");
  EXPECT_FALSE(load_book(home));
  EXPECT_EQ(load_book_or_empty(home), Book{});
}

TEST(RosterBook, LookupsAndEdits) {
  // Built directly, without add, to get a book with awkward contents: aaaaaaaa under two members,
  // alice listed twice and eve with no ids.
  Book b{{{"alice", {"aaaaaaaa", "bbbbbbbb"}}, {"bob", {"cccccccc", "aaaaaaaa"}}, {"eve", {}},
          {"alice", {"dddddddd"}}}};
  // Two members hold this id; the first in book order wins.
  EXPECT_EQ(b.member_for_air("aaaaaaaa"), "alice");
  EXPECT_EQ(b.member_for_air("cccccccc"), "bob");
  EXPECT_EQ(b.member_for_air("eeeeeeee"), std::nullopt);
  EXPECT_TRUE(b.member_holds("alice", "dddddddd"));
  EXPECT_TRUE(b.member_holds("bob", "aaaaaaaa"));
  EXPECT_FALSE(b.member_holds("eve", "aaaaaaaa"));
  EXPECT_EQ(b.air_ids_of("alice"), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb", "dddddddd"}));
  ASSERT_EQ(b.members().size(), 4u);
  EXPECT_EQ(b.members()[1].name, "bob");

  // Edits go to a copy, so b still has bbbbbbbb under alice for the last check.
  Book d = b;
  EXPECT_EQ(d.drop_air("ffffffff"), std::nullopt);
  EXPECT_EQ(d, b);
  // Every occurrence goes, then every member left empty, the one empty before included.
  EXPECT_EQ(d.drop_air("aaaaaaaa"), "alice");
  EXPECT_EQ(d.listing(), "member=alice air_ids=bbbbbbbb\nmember=bob air_ids=cccccccc\n"
                         "member=alice air_ids=dddddddd");
  // The first call removes both alice entries, so the second finds none.
  EXPECT_TRUE(d.forget("alice"));
  EXPECT_FALSE(d.forget("alice"));
  EXPECT_EQ(d.listing(), "member=bob air_ids=cccccccc");
  EXPECT_EQ(Book{}.listing(), "empty");
  EXPECT_EQ((Book{{{"eve", {}}}}).listing(), "member=eve air_ids=");

  auto held = b.add("bob", "bbbbbbbb");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "that client already belongs to alice - drop it from alice first");
}

}  // namespace
}  // namespace merovane::core::roster
