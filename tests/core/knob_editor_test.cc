// The knob editor: exact bytes after each kind of splice, refusals, and for every edit that the
// result reads as the old document with only the one key changed.
#include "core/config/knob_editor.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace merovane::core::config {
namespace {

using Kind = KnobEditError::Kind;

KnobValue num(std::int64_t n) { return KnobValue{n}; }
// Builds the `std::string` explicitly, so the value is text by construction and no conversion from
// a pointer has to be chosen.
KnobValue word(const char* s) { return KnobValue{std::string(s)}; }

// The old document with the key set, as the reader sees it.
toml::table expected_table(std::string_view before, std::string_view section,
                           std::string_view key, const KnobValue& value) {
  // Works out the expected document through the TOML parser alone, independent of the editor's
  // splicing. A missing section is created first. A section that exists must be a table, as the
  // result of `as_table` is used without a check.
  toml::table doc = toml::parse(before);
  if (!doc.contains(section)) doc.insert(section, toml::table{});
  toml::table& t = *doc[section].as_table();
  // Adds the key or replaces its value whatever type it had, so an inline table may become a
  // string.
  std::visit([&](const auto& v) { t.insert_or_assign(key, v); }, value);
  return doc;
}

// Checks each edit twice: the exact text, which covers comments, blank lines and line endings, and
// the parsed result, which must equal the old document with the one key set.
TEST(KnobEditor, SplicesKeepEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    KnobValue value;
    std::string after;
  };
  // The cases differ in where the new text goes. A present value is replaced in place: `slots = 2
  // #x` becomes `slots = 4 #x`. A missing key goes behind the section's last value, or right
  // behind the header when it has none, ahead of blank lines and comments that follow. A missing
  // section is appended after a blank line. New lines take the file's CRLF, and a last line
  // without a newline stays without one.
  const Case cases[] = {
      {"absent table appended", "schema = 1\n", "capacity", "slots", num(4),
       "schema = 1\n\n[capacity]\nslots = 4\n"},
      {"absent table after a last line without newline", "schema = 1", "gc", "enabled",
       KnobValue{false}, "schema = 1\n\n[gc]\nenabled = false\n"},
      {"present value, comment after it kept", "schema = 1\n[capacity]\nslots = 2 #x\n",
       "capacity", "slots", num(4), "schema = 1\n[capacity]\nslots = 4 #x\n"},
      {"absent key after the table's last value", "schema = 1\n[gc]\nenabled = true\n\n#x\n",
       "gc", "disk_floor_gb", num(30),
       "schema = 1\n[gc]\nenabled = true\ndisk_floor_gb = 30\n\n#x\n"},
      {"inline table value replaced, CRLF kept",
       "schema = 1\r\n[presence]\r\npolicy = { auto = {} }\r\n", "presence", "policy",
       word("strict"), "schema = 1\r\n[presence]\r\npolicy = \"strict\"\r\n"},
      {"new line takes the file's CRLF", "schema = 1\r\n[gc]\r\nenabled = true\r\n", "gc",
       "self_cap_gb", num(100), "schema = 1\r\n[gc]\r\nenabled = true\r\nself_cap_gb = 100\r\n"},
      {"dotted top-level table gets a dotted key",
       "schema = 1\ngc.enabled = true\n[run]\ndetach_on_death = true\n", "gc", "self_cap_gb",
       num(99), "schema = 1\ngc.enabled = true\ngc.self_cap_gb = 99\n[run]\ndetach_on_death = true\n"},
      {"dotted present value", "gc.enabled = true # keep\nschema = 1\n", "gc", "enabled",
       KnobValue{false}, "gc.enabled = false # keep\nschema = 1\n"},
      {"header without values: after the header", "[capacity]\n# none yet\n[gc]\nenabled = false\n",
       "capacity", "slots", num(3), "[capacity]\nslots = 3\n# none yet\n[gc]\nenabled = false\n"},
      {"header at the end without newline", "schema = 1\n[capacity]", "capacity", "slots", num(2),
       "schema = 1\n[capacity]\nslots = 2"},
      {"last value without newline", "[gc]\nenabled = true", "gc", "disk_floor_gb", num(25),
       "[gc]\nenabled = true\ndisk_floor_gb = 25"},
      {"sub-table after the section stays its own",
       "[presence]\nclaim_after_secs = 60\n\n[[presence.reserved]]\ndays = \"mon\"\nhours = "
       "\"9:00-17:00\"\n",
       "presence", "policy", word("share"),
       "[presence]\nclaim_after_secs = 60\npolicy = \"share\"\n\n[[presence.reserved]]\ndays = "
       "\"mon\"\nhours = \"9:00-17:00\"\n"},
      {"table known only through its sub-tables gets a header",
       "schema = 1\n[[presence.reserved]]\ndays = \"mon\"\nhours = \"9:00-17:00\"\n", "presence",
       "policy", word("ignore"),
       "schema = 1\n[[presence.reserved]]\ndays = \"mon\"\nhours = \"9:00-17:00\"\n\n[presence]\n"
       "policy = \"ignore\"\n"},
      {"multi-line value is the last", "[shim]\ntools = [\n  \"cargo\",\n]\n# end\n", "shim",
       "extra", num(1), "[shim]\ntools = [\n  \"cargo\",\n]\nextra = 1\n# end\n"},
      {"dotted keys inside the section count as its values",
       "[gc]\nx.y = 1\n\n[run]\ndetach_on_death = true\n", "gc", "enabled", KnobValue{true},
       "[gc]\nx.y = 1\nenabled = true\n\n[run]\ndetach_on_death = true\n"},
      {"columns count code points", "[s]\n\"é\" = 1 # é\n", "s", "é", num(5),
       "[s]\n\"é\" = 5 # é\n"},
      {"quoted header with blanks", "[ \"gc\" ]\nenabled = true\n", "gc", "disk_target_gb",
       num(50), "[ \"gc\" ]\nenabled = true\ndisk_target_gb = 50\n"},
      {"multi-line string replaced whole", "[s]\nk = \"\"\"a\nb\"\"\" # c\nz = 1\n", "s", "k",
       word("v"), "[s]\nk = \"v\" # c\nz = 1\n"},
      {"string escapes", "[s]\n", "s", "k", word("a\"b\\c\n"), "[s]\nk = \"a\\\"b\\\\c\\n\"\n"},
  };
  for (const auto& c : cases) {
    auto got = set_knob(c.before, c.section, c.key, c.value);
    // Stops at the first refused case, because the lines below read the value.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.after) << c.name;
    EXPECT_EQ(toml::parse(*got), expected_table(c.before, c.section, c.key, c.value)) << c.name;
  }
}

// The editor must refuse rather than restructure. All cases ask for `capacity.slots = 4`: the
// section may be something a line cannot be added to, even an inline table that already holds the
// key; the key may itself be a table, which a number would wipe out; or the text may not parse at
// all.
TEST(KnobEditor, RefusesWhatIsNotATableOrNotAValue) {
  struct Case {
    const char* name;
    std::string before;
    Kind kind;
  };
  const Case cases[] = {
      {"inline table", "schema = 1\ncapacity = { slots = 2 }\n", Kind::kNotATable},
      {"plain value", "capacity = 4\n", Kind::kNotATable},
      {"array", "capacity = [1, 2]\n", Kind::kNotATable},
      {"array of tables", "[[capacity]]\nslots = 1\n", Kind::kNotATable},
      {"key is a table", "[capacity]\nslots.x = 1\n", Kind::kNotAValue},
      {"key is a sub-table", "[capacity.slots]\nx = 1\n", Kind::kNotAValue},
      {"not TOML", "[capacity\nslots = 1\n", Kind::kUnparsable},
  };
  for (const auto& c : cases) {
    auto got = set_knob(c.before, "capacity", "slots", num(4));
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
  }
  // Repeats a parse failure to look at its message, which has to name the line so that a user can
  // find the spot.
  auto bad = set_knob("[capacity\n", "capacity", "slots", num(4));
  EXPECT_NE(bad.error().message.find("TOML parse error at line 1"), std::string::npos)
      << bad.error().message;
}

TEST(KnobEditor, ValueTexts) {
  EXPECT_EQ(knob_value_text(num(-3)), "-3");
  EXPECT_EQ(knob_value_text(num(4)), "4");
  EXPECT_EQ(knob_value_text(KnobValue{true}), "true");
  EXPECT_EQ(knob_value_text(word("auto")), "\"auto\"");
  EXPECT_EQ(knob_value_text(word("\x01")), "\"\\u0001\"");
}

}  // namespace
}  // namespace merovane::core::config
