// `.merovane.toml`: every reading rule and record as a table of file texts and their outcome (the
// whole message after "cannot parse P: ", or the record read), the loader over real files, links
// and FIFOs, and the environment helpers.
#include "core/config/repo_config.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/capture.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::config {
namespace {

using Strings = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

/// One file text and what reading it gives: `error` is the whole message after
/// "cannot parse P: " (empty when the file reads), `check` looks at the record read.
struct ReadCase {
  // Handed to SCOPED_TRACE, so a failed check prints the name of its row. Every row runs through
  // the same lines of run_cases, and without the label a failure would not say which file text
  // caused it.
  const char* label;
  std::string text;
  // Compared as a whole, trailing newline included, so a change in wording, in the key path after
  // `in` or in the final line break fails the row.
  std::string error;
  // May be left out of a row. The default is an empty std::function, which run_cases tests before
  // calling, since calling an empty one throws. A row with neither error nor check demands just
  // that the text reads. In a row that has an error, the check is not run.
  std::function<void(const RepoConfig&)> check = {};
};

// Runs the rows in order through parse_repo_config, with no file involved. The ASSERT macros
// return from this function, so a row with the wrong outcome ends its table and the later rows do
// not run. An ASSERT inside a row's check leaves just that lambda: the failure is recorded and the
// next row still runs.
void run_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The literal "P" takes the place of the file's path. It comes back in the message, which is
    // why the expected text below is put together with "cannot parse P: ".
    auto r = parse_repo_config(c.text, "P");
    // The empty string selects the success branch, so a row cannot express a failure that has no
    // message.
    if (!c.error.empty()) {
      // Has to be an ASSERT: the lines below read r.error(), which has meaning just when r holds
      // no record.
      ASSERT_FALSE(r) << "read without error";
      EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
      EXPECT_EQ(r.error().text(), "cannot parse P: " + c.error);
    } else {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not touched
      // on a result that holds a record. An unexpected refusal then prints its message beside the
      // row's label.
      ASSERT_TRUE(r) << r.error().text();
      if (c.check) c.check(*r);
    }
  }
}

// The fixed end of the unknown-key message; the schema number before it differs from row to row
// and stays in the row. It is a std::string so that a literal can be joined to it with +, which
// two char pointers do not allow.
const std::string kUnknownTail =
    " - fix the typo, or raise `schema` if this file targets a newer merovane\n";

// Common reading rules: kinds, how a found value is named, word choices, record forms, paths.
TEST(RepoConfigTest, ReadingRules) {
  run_cases({
      {"date-time as text", "ident = 1979-05-27T07:32:00Z\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.ident, "1979-05-27T07:32:00Z"); }},
      {"offset +00:00 written Z", "ident = 1979-05-27T07:32:00+00:00\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.ident, "1979-05-27T07:32:00Z"); }},
      {"other offset kept", "ident = 1979-05-27T00:32:00.999999-07:00\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.ident, "1979-05-27T00:32:00.999999-07:00"); }},
      {"local time", "ident = 07:32:00.5\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.ident, "07:32:00.5"); }},
      {"local date-time with a blank", "ident = 1979-05-27 07:32:00\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.ident, "1979-05-27T07:32:00"); }},
      {"text as integer", "ident = 1\n", "invalid type: integer `1`, expected a string\nin `ident`\n"},
      {"text as negative integer", "ident = -7\n",
       "invalid type: integer `-7`, expected a string\nin `ident`\n"},
      {"text as float", "ident = 1.5\n",
       "invalid type: floating point `1.5`, expected a string\nin `ident`\n"},
      {"text as whole float", "ident = 2.0\n",
       "invalid type: floating point `2.0`, expected a string\nin `ident`\n"},
      {"text as inf", "ident = -inf\n",
       "invalid type: floating point `-inf`, expected a string\nin `ident`\n"},
      {"text as boolean", "ident = true\n",
       "invalid type: boolean `true`, expected a string\nin `ident`\n"},
      {"text as array", "ident = []\n", "invalid type: sequence, expected a string\nin `ident`\n"},
      {"text as table", "[ident]\n", "invalid type: map, expected a string\nin `ident`\n"},
      {"found string escaped", "schema = \"a\\\"b\\\\c\\td\"\n",
       "invalid type: string \"a\\\"b\\\\c\\td\", expected u32\nin `schema`\n"},
      {"u32 top", "schema = 4294967295\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.schema, 4294967295u); }},
      {"u32 above", "schema = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32\nin `schema`\n"},
      {"u32 negative", "schema = -1\n", "invalid value: integer `-1`, expected u32\nin `schema`\n"},
      {"u32 as date-time", "schema = 1979-05-27\n",
       "invalid type: string \"1979-05-27\", expected u32\nin `schema`\n"},
      {"u32 as float", "schema = 1.0\n",
       "invalid type: floating point `1.0`, expected u32\nin `schema`\n"},
      {"boolean as text", "[parity.a.floor]\nwhole = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean\nin `parity.a.floor.whole`\n"},
      {"list as text", "provision = \"a\"\n",
       "invalid type: string \"a\", expected a sequence\nin `provision`\n"},
      {"list element wrong: no position", "provision = [\"a\", 2]\n",
       "invalid type: integer `2`, expected a string\nin `provision`\n"},
      {"named table as array", "cache = []\n",
       "invalid type: sequence, expected a map\nin `cache`\n"},
      {"record as integer", "classes = 1\n",
       "invalid type: integer `1`, expected struct ClassesSection\nin `classes`\n"},
      {"record as date-time", "gate = 1979-05-27\n",
       "invalid type: string \"1979-05-27\", expected struct GateSection\nin `gate`\n"},
      {"record array form too long", "gate = [{}, {}]\n",
       "invalid length 2, expected fewer elements in array\nin `gate`\n"},
      {"record array form adds no key", "gate = [{A = 1}]\n",
       "invalid type: integer `1`, expected a string\nin `gate.A`\n"},
      {"required field missing in array form", "[fabric]\nforbid = [[{}, []]]\n",
       "invalid length 2, expected struct EnvForbidRule with 3 elements\nin `fabric.forbid`\n"},
      {"word as date-time", "platform = 1979-05-27\n",
       "unknown variant `1979-05-27`, expected one of `any`, `macos`, `linux`\nin `platform`\n"},
      {"word as integer", "[parity.a]\ncompare = 5\n",
       "invalid type: unit variant, expected string only\nin `parity.a.compare`\n"},
      {"word as array", "platform = []\n",
       "invalid type: unit variant, expected string only\nin `platform`\n"},
      {"word table empty", "platform = {}\n",
       "wanted exactly 1 element, found 0 elements\nin `platform`\n"},
      {"word table of two", "platform = {any = {}, linux = {}}\n",
       "wanted exactly 1 element, more than 1 element\nin `platform`\n"},
      {"word table unknown word", "platform = {windows = {}}\n",
       "unknown variant `windows`, expected one of `any`, `macos`, `linux`\nin `platform`\n"},
      {"word table unknown word before its value", "platform = {windows = 1}\n",
       "unknown variant `windows`, expected one of `any`, `macos`, `linux`\nin `platform`\n"},
      {"word value non-empty table", "platform = {linux = {a = 1}}\n",
       "expected empty table\nin `platform`\n"},
      {"word value non-empty array", "platform = {linux = [1]}\n",
       "expected empty array\nin `platform`\n"},
      {"word value string", "platform = {linux = \"x\"}\n",
       "expected table, found string\nin `platform`\n"},
      {"word value integer", "platform = {linux = 1}\n",
       "expected table, found integer\nin `platform`\n"},
      {"word value float", "platform = {linux = 1.5}\n",
       "expected table, found float\nin `platform`\n"},
      {"word value boolean", "platform = {linux = false}\n",
       "expected table, found boolean\nin `platform`\n"},
      {"word value date-time reads as string", "platform = {linux = 07:32:00}\n",
       "expected table, found string\nin `platform`\n"},
      {"word table with empty array", "platform = {linux = []}\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.platform, RepoPlatform::Linux); }},
      {"syntax error", "a = \"x\" b",
       "TOML parse error at line 1, column 9\n  |\n1 | a = \"x\" b\n  |         ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'b'\n"},
      {"syntax error column in code points", "ident = \"\xC3\xA9\xC3\xA9\" b\n",
       "TOML parse error at line 1, column 14\n  |\n1 | ident = \"\xC3\xA9\xC3\xA9\" b\n"
       "  |              ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'b'\n"},
      {"syntax error on line 10, wider gutter", std::string(9, '\n') + "a = [1,\n",
       "TOML parse error at line 10, column 9\n   |\n10 | a = [1,\n   |         ^\n"
       "Error while parsing array: encountered end-of-file\n"},
      {"duplicate key", "ident = \"a\"\nident = \"b\"\n",
       "TOML parse error at line 2, column 9\n  |\n2 | ident = \"b\"\n  |         ^\n"
       "Error while parsing key-value pair: cannot redefine existing string 'ident'\n"},
  });
}

// The top-level keys and the record's defaults.
TEST(RepoConfigTest, TopLevelKeys) {
  // Wrong kinds among the top-level keys are reported in byte order of the keys, not in file
  // order: with `schema = "x"` written before `allow_tracked_env = 1`, the message names
  // `allow_tracked_env`, and `class` comes before `excludes`. `contract` and `atoms` are accepted
  // with a value of any kind and leave no trace in the record, so those rows compare with a
  // default one.
  run_cases({
      {"empty table: defaults", "", "",
       [](const RepoConfig& c) {
         // Compares the whole record, so a field that gained a different value when its key is
         // absent would show up here even without a row of its own.
         EXPECT_EQ(c, RepoConfig{});
         // Having no platform is a state of its own: the key left out gives an empty optional,
         // while `platform = "any"` gives RepoPlatform::Any. Code that reads the field has to keep
         // the two apart.
         EXPECT_FALSE(c.platform);
         // A file without `schema` counts as schema 0, which is the number the unknown-key
         // messages show for such files.
         EXPECT_EQ(c.schema, 0u);
       }},
      {"platform linux", "platform = \"linux\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.platform, RepoPlatform::Linux); }},
      {"platform macos as table", "[platform.macos]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.platform, RepoPlatform::Macos); }},
      {"platform any is not none", "platform = \"any\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.platform, RepoPlatform::Any); }},
      {"platform windows", "platform = \"windows\"\n",
       "unknown variant `windows`, expected one of `any`, `macos`, `linux`\nin `platform`\n"},
      {"platform capitalised", "platform = \"Linux\"\n",
       "unknown variant `Linux`, expected one of `any`, `macos`, `linux`\nin `platform`\n"},
      {"platform any and linux", "[platform]\nany = {}\nlinux = {}\n",
       "wanted exactly 1 element, more than 1 element\nin `platform`\n"},
      {"excludes as one string", "excludes = \"target\"\n",
       "invalid type: string \"target\", expected a sequence\nin `excludes`\n"},
      {"provision integer element", "provision = [1]\n",
       "invalid type: integer `1`, expected a string\nin `provision`\n"},
      {"allow_tracked_env as table", "[allow_tracked_env]\n",
       "invalid type: map, expected a sequence\nin `allow_tracked_env`\n"},
      {"ident as date", "ident = 1979-05-27\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.ident, "1979-05-27"); }},
      {"schema -1", "schema = -1\n", "invalid value: integer `-1`, expected u32\nin `schema`\n"},
      {"schema in range has no effect", "schema = 7\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.schema, 7u); }},
      {"contract table skipped", "[contract]\nanything = [1, {a = 2}]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c, RepoConfig{}); }},
      {"atoms of any kind skipped", "atoms = 1979-05-27\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c, RepoConfig{}); }},
      {"wrong class and excludes: class first", "excludes = 1\nclass = 1\n",
       "invalid type: integer `1`, expected a map\nin `class`\n"},
      {"byte order, not file order", "schema = \"x\"\nallow_tracked_env = 1\n",
       "invalid type: integer `1`, expected a sequence\nin `allow_tracked_env`\n"},
      {"lists keep file order", "excludes = [\"z\", \"a\", \"\"]\nprovision = [\"b\", \"a\"]\n"
       "allow_tracked_env = [\".env\"]\n", "",
       [](const RepoConfig& c) {
         // The list is taken over as written: no sorting, and the empty string stays an element.
         // The byte order that holds for keys does not apply to list elements.
         EXPECT_EQ(c.excludes, (Strings{"z", "a", ""}));
         EXPECT_EQ(c.provision, (Strings{"b", "a"}));
         EXPECT_EQ(c.allow_tracked_env, (Strings{".env"}));
       }},
  });
}

// The two similar names follow different rules. `[classes]` is one record that refuses an unknown
// key, even at a newer schema such as 5. `[class.NAME]` is a map of records that skip unknown
// keys, so `retruns = ["x"]` reads without error and leaves `returns` empty.
TEST(RepoConfigTest, ClassesAndClassTables) {
  // The first failure follows byte order at each level shown here: `gpu` is reported before
  // `macos` inside `[classes]`, and `class.alpha.warm` before `class.zeta.warm` although zeta is
  // written first. A class name that holds a dot goes into the path as it is, so `[class."a.b"]`
  // gives `class.a.b.warm`.
  run_cases({
      {"neither key", "ident = \"x\"\n", "",
       [](const RepoConfig& c) {
         // An absent section and an empty one give the same record; the reader keeps no sign of
         // whether `[classes]` was written.
         EXPECT_EQ(c.classes, ClassesSection{});
         EXPECT_TRUE(c.class_.empty());
       }},
      {"misspelt key refused", "[classes]\nlocal = []\nlocals = []\n",
       "unknown field `locals`, expected one of `local`, `local_env`, `macos`, `linux`, `gpu`, "
       "`requires`, `any`\nin `classes`\n"},
      {"misspelt key refused at a newer schema", "schema = 5\n[classes]\nlocals = []\n",
       "unknown field `locals`, expected one of `local`, `local_env`, `macos`, `linux`, `gpu`, "
       "`requires`, `any`\nin `classes`\n"},
      {"local as one string", "[classes]\nlocal = \"a\"\n",
       "invalid type: string \"a\", expected a sequence\nin `classes.local`\n"},
      {"local with an integer", "[classes]\nlocal = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string\nin `classes.local`\n"},
      {"requires as array", "[classes]\nrequires = [\"x\"]\n",
       "invalid type: sequence, expected a map\nin `classes.requires`\n"},
      {"requires value wrong", "[classes.requires]\ntest = \"bin:cc\"\n",
       "invalid type: string \"bin:cc\", expected a sequence\nin `classes.requires.test`\n"},
      {"keys in byte order: first failure", "[classes]\nmacos = 1\ngpu = 2\n",
       "invalid type: integer `2`, expected a sequence\nin `classes.gpu`\n"},
      {"all seven", "[classes]\nlocal = [\"l\"]\nlocal_env = [\"le\"]\nmacos = [\"m\"]\n"
       "linux = [\"x\"]\ngpu = [\"g\"]\nany = [\"a\", \"a\", \"\"]\n"
       "[classes.requires]\nzeta = [\"bin:z\"]\nalpha = [\"bin:cc>=1.2\", \"nonsense\"]\n", "",
       [](const RepoConfig& c) {
         EXPECT_EQ(c.classes.local, Strings{"l"});
         EXPECT_EQ(c.classes.local_env, Strings{"le"});
         EXPECT_EQ(c.classes.macos, Strings{"m"});
         // The underscore keeps the member clear of `linux`, which GNU dialects define as a macro.
         // `requires_` and `class_` carry one because `requires` and `class` are C++ keywords. The
         // keys in the file have no underscore.
         EXPECT_EQ(c.classes.linux_, Strings{"x"});
         EXPECT_EQ(c.classes.gpu, Strings{"g"});
         // Repeated and empty entries are kept; reading neither removes duplicates nor filters.
         EXPECT_EQ(c.classes.any, (Strings{"a", "a", ""}));
         // Guards the next line: begin() of an empty map must not be dereferenced.
         ASSERT_EQ(c.classes.requires_.size(), 2u);
         // The file writes zeta first. The map holds its keys in byte order, so begin() is alpha.
         EXPECT_EQ(c.classes.requires_.begin()->first, "alpha");
         // The requirement strings are stored unchecked: `nonsense` passes as readily as
         // `bin:cc>=1.2`. Whatever uses the list has to deal with text that has no meaning to it.
         EXPECT_EQ(c.classes.requires_.at("alpha"), (Strings{"bin:cc>=1.2", "nonsense"}));
       }},
      {"classes array form", "classes = [[\"only\"]]\n", "",
       [](const RepoConfig& c) {
         // In the array form `[["only"]]` the outer array is the record and its first element
         // fills the first field, `local`. Fields past the end of the array keep their defaults.
         // Seven elements is the most it takes; the next row has eight and is refused.
         ClassesSection want;
         want.local = {"only"};
         EXPECT_EQ(c.classes, want);
       }},
      {"classes array of eight", "classes = [[], [], [], [], [], {}, [], []]\n",
       "invalid length 8, expected fewer elements in array\nin `classes`\n"},
      {"class tables in byte order", "[class.zeta]\n[class.alpha]\n[class.Beta]\n", "",
       [](const RepoConfig& c) {
         // Collects the names in the order the map yields them. Byte order puts capitals first: B
         // is 0x42 and a is 0x61, so Beta comes before alpha.
         Strings names;
         for (const auto& [n, t] : c.class_) names.push_back(n);
         EXPECT_EQ(names, (Strings{"Beta", "alpha", "zeta"}));
         // A header with no keys under it still makes an entry, with each field at its default, so
         // a class can be declared by name alone.
         EXPECT_EQ(c.class_.at("alpha"), ClassTable{});
       }},
      {"class table fields", "[class.t]\nroute = \"r\"\ncwd = \"c\"\nwarm = [\"w\"]\n"
       "returns = [\"out\"]\nprepare = [\"p\"]\nrequires = [\"bin:x\"]\nretruns = 7\n", "",
       [](const RepoConfig& c) {
         // The values are positional: route, cwd, warm, returns, prepare, requires. The array form
         // of a class table fills the same fields by position, so reordering the struct's members
         // affects this line and has to be weighed against existing files. The text also holds
         // `retruns = 7`, whose kind goes unexamined because the key is unknown.
         ClassTable want{"r", "c", {"w"}, {"out"}, {"p"}, {"bin:x"}};
         EXPECT_EQ(c.class_.at("t"), want);
       }},
      {"misspelt key in a class table ignored", "[class.t]\nretruns = [\"x\"]\n", "",
       [](const RepoConfig& c) { EXPECT_TRUE(c.class_.at("t").returns.empty()); }},
      {"route integer", "[class.t]\nroute = 1\n",
       "invalid type: integer `1`, expected a string\nin `class.t.route`\n"},
      {"class as array of strings", "class = [\"a\"]\n",
       "invalid type: sequence, expected a map\nin `class`\n"},
      {"one class as string", "class = {t = \"x\"}\n",
       "invalid type: string \"x\", expected struct ClassTable\nin `class.t`\n"},
      {"two bad classes: byte order names the first", "[class.zeta]\nwarm = 1\n[class.alpha]\n"
       "warm = 2\n",
       "invalid type: integer `2`, expected a sequence\nin `class.alpha.warm`\n"},
      {"class array form", "class = {t = [\"r\", \"c\", [\"w\"]]}\n", "",
       [](const RepoConfig& c) {
         // Three elements fill route, cwd and warm; the other lists stay empty. The array may be
         // shorter than the record because no field of a class table is required.
         ClassTable want;
         want.route = "r";
         want.cwd = "c";
         want.warm = {"w"};
         EXPECT_EQ(c.class_.at("t"), want);
       }},
      {"class array of seven", "class = {t = [\"r\", \"c\", [], [], [], [], 1]}\n",
       "invalid length 7, expected fewer elements in array\nin `class.t`\n"},
      {"dotted class name kept whole", "[class.\"a.b\"]\nwarm = 1\n",
       "invalid type: integer `1`, expected a sequence\nin `class.a.b.warm`\n"},
  });
}

// `run` has two forms that end in the same argv. A string is cut at white space, with no quoting
// or escapes, and an array is taken element by element. An argument that holds a blank, or an
// empty argument, can therefore be written just in the array form.
TEST(RepoConfigTest, PrepareRulesAndCommands) {
  // White space here is the Unicode kind: besides blank, tab and line ends it covers U+0085,
  // U+00A0, U+2028 and U+3000, but not the zero-width U+200B, which stays inside its word. When
  // `run` fits neither form the message is the same for a number, a boolean, a table or an array
  // with a wrong element, so it does not say which element was at fault.
  run_cases({
      {"absent and empty", "prepare = []\n", "",
       [](const RepoConfig& c) { EXPECT_TRUE(c.prepare.empty()); }},
      {"single table refused", "[prepare]\nrun = \"x\"\n",
       "invalid type: map, expected a sequence\nin `prepare`\n"},
      {"element a string", "prepare = [\"x\"]\n",
       "invalid type: string \"x\", expected struct PrepareRule\nin `prepare`\n"},
      {"two rules in file order, same name", "[[prepare]]\nname = \"b\"\n[[prepare]]\nname = \"b\"\n"
       "run = \"two\"\n", "",
       [](const RepoConfig& c) {
         // The rules are a list and `name` is not a key: two rules named `b` both stay, in file
         // order. The size is asserted first because the lines below index into the vector.
         ASSERT_EQ(c.prepare.size(), 2u);
         // Leaving out `run` is no error and gives an empty argv, as does a line of blanks in a
         // later row. A rule without a command is thus a valid record.
         EXPECT_TRUE(c.prepare[0].run.empty());
         EXPECT_EQ(c.prepare[1].run, Strings{"two"});
       }},
      {"only run", "[[prepare]]\nrun = \"npm ci\"\n", "",
       [](const RepoConfig& c) {
         PrepareRule want;
         want.run = {"npm", "ci"};
         EXPECT_EQ(c.prepare.at(0), want);
       }},
      {"white space of every kind", "[[prepare]]\nrun = \"\\t npm  \\u00A0ci\\u3000\\u2028"
       "--x\\u0085\\r\\n \"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.prepare.at(0).run, (Strings{"npm", "ci", "--x"})); }},
      {"zero-width space is not white space", "[[prepare]]\nrun = \"a\\u200Bb c\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.prepare.at(0).run, (Strings{"a\u200Bb", "c"})); }},
      {"blank line: empty argv", "[[prepare]]\nrun = \"   \"\n", "",
       [](const RepoConfig& c) { EXPECT_TRUE(c.prepare.at(0).run.empty()); }},
      {"quotes are plain characters", "[[prepare]]\nrun = 'sh -c \"a b\"'\n", "",
       [](const RepoConfig& c) {
         // The quotes stay in the words and do not group them: `sh -c "a b"` gives four words, the
         // last two being `"a` and `b"`.
         EXPECT_EQ(c.prepare.at(0).run, (Strings{"sh", "-c", "\"a", "b\""}));
       }},
      {"argv form kept whole", "[[prepare]]\nrun = [\"sh\", \"-c\", \"a  b \", \"\"]\n", "",
       [](const RepoConfig& c) {
         // Nothing inside an element is cut or trimmed: the double blank, the trailing blank and
         // the empty last argument all survive.
         EXPECT_EQ(c.prepare.at(0).run, (Strings{"sh", "-c", "a  b ", ""}));
       }},
      {"line as date-time", "[[prepare]]\nrun = 1979-05-27\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.prepare.at(0).run, Strings{"1979-05-27"}); }},
      {"run integer", "[[prepare]]\nrun = 1\n",
       "data did not match any variant of untagged enum LineOrArgv\nin `prepare.run`\n"},
      {"run boolean", "[[prepare]]\nrun = true\n",
       "data did not match any variant of untagged enum LineOrArgv\nin `prepare.run`\n"},
      {"run table", "[[prepare]]\nrun = {a = \"b\"}\n",
       "data did not match any variant of untagged enum LineOrArgv\nin `prepare.run`\n"},
      {"run array with an integer", "[[prepare]]\nrun = [\"a\", 1]\n",
       "data did not match any variant of untagged enum LineOrArgv\nin `prepare.run`\n"},
      {"misspelt key ignored", "[[prepare]]\nfingerprints = 1\n", "",
       [](const RepoConfig& c) { EXPECT_TRUE(c.prepare.at(0).fingerprint.empty()); }},
      {"fingerprint one string", "[[prepare]]\nfingerprint = \"package.json\"\n",
       "invalid type: string \"package.json\", expected a sequence\nin `prepare.fingerprint`\n"},
      {"every field", "[[prepare]]\nname = \"deps\"\ncwd = \"web\"\nfingerprint = [\"a\", \"b\"]\n"
       "tool = \"node\"\nrun = [\"npm\"]\nwarm = [\"node_modules\"]\n", "",
       [](const RepoConfig& c) {
         // Positional again: name, cwd, fingerprint, tool, run, warm. The array form of a rule
         // uses this order too, as the row with seven elements shows by placing its text and list
         // values accordingly.
         PrepareRule want{"deps", "web", {"a", "b"}, "node", {"npm"}, {"node_modules"}};
         EXPECT_EQ(c.prepare.at(0), want);
       }},
      {"array form of two", "prepare = [[\"n\", \"c\"]]\n", "",
       [](const RepoConfig& c) {
         // The rule itself is the inner array, since the outer one is the list of rules. Two
         // elements set name and cwd and leave the rest at their defaults.
         PrepareRule want;
         want.name = "n";
         want.cwd = "c";
         EXPECT_EQ(c.prepare.at(0), want);
       }},
      {"array form of seven", "prepare = [[\"n\", \"c\", [], \"t\", [], [], 1]]\n",
       "invalid length 7, expected fewer elements in array\nin `prepare`\n"},
      {"tool integer", "[[prepare]]\ntool = 1\n",
       "invalid type: integer `1`, expected a string\nin `prepare.tool`\n"},
  });
}

// Rules sit in a map by name, so both their order and the choice of which malformed rule is
// reported follow byte order: with zeta and alpha both wrong, alpha is named.
TEST(RepoConfigTest, ParityRulesAndFloorReaders) {
  // `compare` is a word, or a table with that word as its one key and an empty table or array as
  // its value: `{floor = {}}` equals `"floor"`. The word is case sensitive, so `Floor` is refused.
  // `probe` takes a line or an argv just as `run` does, and the last row checks that both
  // spellings give equal rules.
  run_cases({
      {"no keys", "[parity.a]\n", "",
       [](const RepoConfig& c) {
         EXPECT_EQ(c.parity.at("a"), ParityRule{});
         // `floor` is optional, and absent differs from empty: with no key there is no reader,
         // while `floor = {}` in a later row gives a reader with default fields.
         EXPECT_FALSE(c.parity.at("a").floor);
       }},
      {"byte order", "[parity.zeta]\n[parity.alpha]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.parity.begin()->first, "alpha"); }},
      {"both malformed: alpha named", "[parity.zeta]\nwhen = 1\n[parity.alpha]\nwhen = 2\n",
       "invalid type: integer `2`, expected a sequence\nin `parity.alpha.when`\n"},
      {"compare as word", "[parity.a]\ncompare = \"floor\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.parity.at("a").compare, CompareKind::Floor); }},
      {"compare as table with empty table", "[parity.a]\ncompare = {floor = {}}\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.parity.at("a").compare, CompareKind::Floor); }},
      {"compare as table with empty array", "[parity.a]\ncompare = {floor = []}\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.parity.at("a").compare, CompareKind::Floor); }},
      {"compare Floor", "[parity.a]\ncompare = \"Floor\"\n",
       "unknown variant `Floor`, expected `exact` or `floor`\nin `parity.a.compare`\n"},
      {"compare empty table", "[parity.a]\ncompare = {}\n",
       "wanted exactly 1 element, found 0 elements\nin `parity.a.compare`\n"},
      {"compare both words", "[parity.a]\ncompare = {exact = {}, floor = {}}\n",
       "wanted exactly 1 element, more than 1 element\nin `parity.a.compare`\n"},
      {"compare word with a number", "[parity.a]\ncompare = {floor = 1}\n",
       "expected table, found integer\nin `parity.a.compare`\n"},
      {"compare bare number", "[parity.a]\ncompare = 5\n",
       "invalid type: unit variant, expected string only\nin `parity.a.compare`\n"},
      {"empty floor table", "[parity.a]\nfloor = {}\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.parity.at("a").floor, FloorReader{}); }},
      {"floor whole as string", "[parity.a.floor]\nwhole = \"true\"\n",
       "invalid type: string \"true\", expected a boolean\nin `parity.a.floor.whole`\n"},
      {"floor file as date-time; unknown key skipped", "[parity.a.floor]\nfile = 1979-05-27\n"
       "nope = 1\nafter = \"v\"\njson = \"a.b\"\nwhole = true\n", "",
       [](const RepoConfig& c) {
         // The order is file, after, json, whole. The file name was written as a date and is kept
         // as its text, and the unknown key `nope` between the others is skipped, because a floor
         // table does not refuse unknown keys.
         FloorReader want{"1979-05-27", "v", "a.b", true};
         EXPECT_EQ(c.parity.at("a").floor, want);
       }},
      {"floor as string", "[parity.a]\nfloor = \"f\"\n",
       "invalid type: string \"f\", expected struct FloorReader\nin `parity.a.floor`\n"},
      {"floor array form of five", "[parity.a]\nfloor = [\"f\", \"a\", \"j\", true, 1]\n",
       "invalid length 5, expected fewer elements in array\nin `parity.a.floor`\n"},
      {"misspelt pinnedby ignored", "[parity.a]\npinnedby = [\"x\"]\n", "",
       [](const RepoConfig& c) { EXPECT_TRUE(c.parity.at("a").pinned_by.empty()); }},
      {"parity as array", "parity = []\n",
       "invalid type: sequence, expected a map\nin `parity`\n"},
      {"rule as string", "parity = {a = \"x\"}\n",
       "invalid type: string \"x\", expected struct ParityRule\nin `parity.a`\n"},
      {"rule array form of four", "parity = {a = [[\"cc\", \"--version\"], [], [], \"floor\"]}\n",
       "",
       [](const RepoConfig& c) {
         // `probe` is the first element and `compare` the fourth, so an array that needs `compare`
         // has to spell out the two lists between them, here as empty ones. The fifth place,
         // `floor`, is left off and stays absent.
         ParityRule want;
         want.probe = {"cc", "--version"};
         want.compare = CompareKind::Floor;
         EXPECT_EQ(c.parity.at("a"), want);
       }},
      {"rule array form of six", "parity = {a = [[], [], [], \"floor\", {}, 1]}\n",
       "invalid length 6, expected fewer elements in array\nin `parity.a`\n"},
      {"when as one string", "[parity.a]\nwhen = \"ci\"\n",
       "invalid type: string \"ci\", expected a sequence\nin `parity.a.when`\n"},
      {"probe number", "[parity.a]\nprobe = 1\n",
       "data did not match any variant of untagged enum LineOrArgv\nin `parity.a.probe`\n"},
      {"probe table", "[parity.a]\nprobe = {}\n",
       "data did not match any variant of untagged enum LineOrArgv\nin `parity.a.probe`\n"},
      {"probe line and argv agree", "[parity.a]\nprobe = \"cc  --version\"\n"
       "[parity.b]\nprobe = [\"cc\", \"--version\"]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.parity.at("a"), c.parity.at("b")); }},
  });
}

// These two sections treat the same input differently. A cache table skips an unknown key and
// keeps braces in its env values. `[gate]` refuses an unknown key and refuses a value that holds a
// brace.
TEST(RepoConfigTest, CacheTablesAndGate) {
  // The brace refusal is a check on a value that has already been read as text, so its message
  // ends without the `in` line that names the key path in the other errors. A number as an env
  // value fails earlier, as a wrong kind, with the variable's name in the path.
  run_cases({
      {"neither", "", "",
       [](const RepoConfig& c) {
         EXPECT_TRUE(c.cache.empty());
         EXPECT_TRUE(c.gate.env.empty());
       }},
      {"empty cache table", "[cache.c]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.cache.at("c"), CacheTable{}); }},
      {"byte order of caches and variables", "[cache.zeta]\n[cache.alpha]\nenv = {Z = \"1\", A = \"2\"}\n",
       "",
       [](const RepoConfig& c) {
         // Byte order holds at both levels: alpha before zeta among the caches, and A before Z
         // among the variables, although the file writes each pair the other way round.
         EXPECT_EQ(c.cache.begin()->first, "alpha");
         EXPECT_EQ(c.cache.at("alpha").env.begin()->first, "A");
       }},
      {"env value number", "[cache.c.env]\nX = 1\n",
       "invalid type: integer `1`, expected a string\nin `cache.c.env.X`\n"},
      {"jobs_env one string", "[cache.c]\njobs_env = \"J\"\n",
       "invalid type: string \"J\", expected a sequence\nin `cache.c.jobs_env`\n"},
      {"env value date-time", "[cache.c.env]\nX = 07:32:00\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.cache.at("c").env.at("X"), "07:32:00"); }},
      {"misspelt key ignored", "[cache.c]\njob_env = [\"J\"]\n", "",
       [](const RepoConfig& c) { EXPECT_TRUE(c.cache.at("c").jobs_env.empty()); }},
      {"braces in a cache value kept", "[cache.c.env]\nX = \"{tree}/t\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.cache.at("c").env.at("X"), "{tree}/t"); }},
      {"cache as array", "cache = []\n", "invalid type: sequence, expected a map\nin `cache`\n"},
      {"cache as string", "cache = {c = \"x\"}\n",
       "invalid type: string \"x\", expected struct CacheTable\nin `cache.c`\n"},
      {"cache array form of two", "cache = {c = [{X = \"1\"}, [\"J\"]]}\n", "",
       [](const RepoConfig& c) {
         // From the outside in, the braces are the cache table, its env map, and one key and value
         // pair; `{"J"}` is the jobs_env list. The array form uses the same order, env first.
         CacheTable want{{{"X", "1"}}, {"J"}};
         EXPECT_EQ(c.cache.at("c"), want);
       }},
      {"cache array form of three", "cache = {c = [{}, [], 1]}\n",
       "invalid length 3, expected fewer elements in array\nin `cache.c`\n"},
      {"gate unknown key", "[gate]\nvars = {}\n",
       "unknown field `vars`, expected `env`\nin `gate`\n"},
      {"gate env", "[gate.env]\nB = \"2\"\nA = \"1\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.gate.env, (TextMap{{"A", "1"}, {"B", "2"}})); }},
      {"gate array form", "gate = [{A = \"1\"}]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.gate.env, (TextMap{{"A", "1"}})); }},
      {"gate value with braces", "[gate.env]\nX = \"{tree}\"\n",
       "[gate.env] X = \"{tree}\" carries a render token - [gate.env] is literal (it rides every "
       "worker, fabric or not); tokens belong in [fabric.env]\n"},
      {"gate as string", "gate = \"x\"\n",
       "invalid type: string \"x\", expected struct GateSection\nin `gate`\n"},
  });
}

// In this section the first problem in file order is reported, unlike the byte order used
// elsewhere. With `zz = 1` before `env = 3` the unknown key is named; with the lines swapped it is
// the wrong kind of `env`. Unknown keys are refused here at a newer schema as well, so raising
// `schema` does not let them through.
TEST(RepoConfigTest, FabricSection) {
  // `air` is the one required key of a service: without it the table form reports a missing field
  // and the empty array an invalid length. A service refuses an unknown key such as `port`, yet
  // the same key inside an http probe table is skipped. A probe that is neither a word nor a table
  // with a text `http` gets one common message for every such mistake.
  run_cases({
      {"empty fabric", "[fabric]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.fabric, FabricRepoSection{}); }},
      {"unknown key before a bad one: file order", "[fabric]\nzz = 1\nenv = 3\n",
       "unknown field `zz`, expected one of `services`, `worker_token`, `env`, `forbid`, "
       "`datastores`\nin `fabric`\n"},
      {"bad one before unknown key: file order", "[fabric]\nenv = 3\nzz = 1\n",
       "invalid type: integer `3`, expected a map\nin `fabric.env`\n"},
      {"unknown key at a newer schema", "schema = 3\n[fabric]\nport = 1\n",
       "unknown field `port`, expected one of `services`, `worker_token`, `env`, `forbid`, "
       "`datastores`\nin `fabric`\n"},
      {"service with only air", "[fabric.services.db]\nair = \"a1\"\n", "",
       [](const RepoConfig& c) {
         // Sets just `air`, so the comparison shows that the other fields of the record read equal
         // the defaults of the type.
         FabricServiceDecl want;
         want.air = "a1";
         EXPECT_EQ(c.fabric.services.at("db"), want);
         // Looks at the expected value, not at the record read. Since the line above found both
         // equal, the two together show that a service without a probe gets the `tcp` kind.
         EXPECT_EQ(want.probe, (ProbeDecl{ProbeDecl::Form::Kind, "tcp"}));
       }},
      {"probe words", "[fabric.services.a]\nair = \"x\"\nprobe = \"postgres\"\n"
       "[fabric.services.b]\nair = \"x\"\nprobe = \"gopher\"\n"
       "[fabric.services.c]\nair = \"x\"\nprobe = \"\"\n"
       "[fabric.services.d]\nair = \"x\"\nprobe = 1979-05-27\n", "",
       [](const RepoConfig& c) {
         // Probe words are not checked against a list while reading: `gopher`, the empty string
         // and a date all become a probe of form Kind. The choice between known and unknown kinds
         // is left to whoever uses the record.
         EXPECT_EQ(c.fabric.services.at("a").probe.value, "postgres");
         EXPECT_EQ(c.fabric.services.at("b").probe.value, "gopher");
         EXPECT_EQ(c.fabric.services.at("c").probe, (ProbeDecl{ProbeDecl::Form::Kind, ""}));
         EXPECT_EQ(c.fabric.services.at("d").probe.value, "1979-05-27");
       }},
      {"http probe with a second key", "[fabric.services.w]\nair = \"x\"\n"
       "probe = {http = \"/health\", port = 1}\nrequired = true\n", "",
       [](const RepoConfig& c) {
         // The form tells how to read the value: for Http it is the path, for Kind the word. The
         // `port` key beside `http` is dropped without an error.
         FabricServiceDecl want{"x", {ProbeDecl::Form::Http, "/health"}, true};
         EXPECT_EQ(c.fabric.services.at("w"), want);
       }},
      {"probe table without http", "[fabric.services.w]\nair = \"x\"\nprobe = {path = \"/\"}\n",
       "data did not match any variant of untagged enum ProbeDecl\nin `fabric.services.w.probe`\n"},
      {"probe http not a string", "[fabric.services.w]\nair = \"x\"\nprobe = {http = 1}\n",
       "data did not match any variant of untagged enum ProbeDecl\nin `fabric.services.w.probe`\n"},
      {"probe number", "[fabric.services.w]\nair = \"x\"\nprobe = 5\n",
       "data did not match any variant of untagged enum ProbeDecl\nin `fabric.services.w.probe`\n"},
      {"probe array", "[fabric.services.w]\nair = \"x\"\nprobe = [\"/x\"]\n",
       "data did not match any variant of untagged enum ProbeDecl\nin `fabric.services.w.probe`\n"},
      {"service without air", "[fabric.services.db]\n",
       "missing field `air`\nin `fabric.services.db`\n"},
      {"required as string", "[fabric.services.db]\nair = \"x\"\nrequired = \"true\"\n",
       "invalid type: string \"true\", expected a boolean\nin `fabric.services.db.required`\n"},
      {"port in a service", "[fabric.services.db]\nair = \"x\"\nport = 5432\n",
       "unknown field `port`, expected one of `air`, `probe`, `required`\n"
       "in `fabric.services.db`\n"},
      {"port in a probe table ignored", "[fabric.services.db]\nair = \"x\"\n"
       "probe = {http = \"/\", port = 1}\n", ""},
      {"services as array", "[fabric]\nservices = []\n",
       "invalid type: sequence, expected a map\nin `fabric.services`\n"},
      {"forbid as table", "[fabric.forbid]\n",
       "invalid type: map, expected a sequence\nin `fabric.forbid`\n"},
      {"services held in byte order", "[fabric.services.web]\nair = \"1\"\n"
       "[fabric.services.db]\nair = \"2\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.fabric.services.begin()->first, "db"); }},
      {"env braces accepted", "[fabric.env]\nURL = \"{port}\"\nA = \"}\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.fabric.env, (TextMap{{"A", "}"}, {"URL", "{port}"}})); }},
      {"section as integer", "fabric = 1\n",
       "invalid type: integer `1`, expected struct FabricRepoSection\nin `fabric`\n"},
      {"service as string", "[fabric.services]\ndb = \"x\"\n",
       "invalid type: string \"x\", expected struct FabricServiceDecl\nin `fabric.services.db`\n"},
      {"service empty array", "[fabric.services]\ndb = []\n",
       "invalid length 0, expected struct FabricServiceDecl with 3 elements\n"
       "in `fabric.services.db`\n"},
      {"service array forms", "[fabric.services]\na = [\"x\"]\nb = [\"y\", {http = \"/\"}]\n"
       "c = [\"z\", \"redis\", true]\n", "",
       [](const RepoConfig& c) {
         // One element suffices because it is `air`; the `{}` is a default-made probe. The next
         // two rows of the file add the probe, in table and in word form, and then `required`,
         // which stays false until a third element is given.
         EXPECT_EQ(c.fabric.services.at("a"), (FabricServiceDecl{"x", {}, false}));
         EXPECT_EQ(c.fabric.services.at("b"),
                   (FabricServiceDecl{"y", {ProbeDecl::Form::Http, "/"}, false}));
         EXPECT_EQ(c.fabric.services.at("c"),
                   (FabricServiceDecl{"z", {ProbeDecl::Form::Kind, "redis"}, true}));
       }},
      {"service array of four", "[fabric.services]\na = [\"x\", \"tcp\", true, 1]\n",
       "invalid length 4, expected fewer elements in array\nin `fabric.services.a`\n"},
      {"section array form", "fabric = [{}, \"tok\", {A = \"1\"}]\n", "",
       [](const RepoConfig& c) {
         // The section's array order starts with services, worker_token and env. The array stops
         // there, and the two places after them may be left off because no key of this section is
         // required.
         EXPECT_EQ(c.fabric.worker_token, "tok");
         EXPECT_EQ(c.fabric.env, (TextMap{{"A", "1"}}));
       }},
      {"section array of six", "fabric = [{}, \"t\", {}, [], {}, 1]\n",
       "invalid length 6, expected fewer elements in array\nin `fabric`\n"},
      {"worker_token integer", "[fabric]\nworker_token = 1\n",
       "invalid type: integer `1`, expected a string\nin `fabric.worker_token`\n"},
  });
}

// Required keys differ between the two records. A datastore needs `kind` and `name` and has
// defaults for the other five. A forbid rule needs all three of its keys, and an empty `when` or
// `then_absent` has to be written out.
TEST(RepoConfigTest, DatastoresAndForbidRules) {
  // When several required keys are missing, the first in the record's order is named: `kind` for
  // an empty datastore, `when` for an empty rule. The array form may stop after the last required
  // field, so a datastore reads from two elements on, while a rule needs exactly three. Errors
  // inside a rule name `fabric.forbid` without the rule's position, so the message does not tell
  // which of several rules is wrong.
  run_cases({
      {"datastore with kind and name", "[fabric.datastores.main]\nkind = \"pg\"\nname = \"app\"\n",
       "",
       [](const RepoConfig& c) {
         DatastoreDecl want;
         want.kind = "pg";
         want.name = "app";
         EXPECT_EQ(c.fabric.datastores.at("main"), want);
       }},
      {"datastore every key", "[fabric.datastores.m]\nkind = \"k\"\nname = \"n\"\nseed = \"s\"\n"
       "migrations = \"m\"\nservice = \"nowhere\"\nseed_cumulative = true\nadopt = true\n", "",
       [](const RepoConfig& c) {
         // The order is kind, name, seed, migrations, service, seed_cumulative, adopt. The text
         // declares no service called `nowhere`, and the file still reads: a reference from a
         // datastore to a service is not looked up at this stage.
         DatastoreDecl want{"k", "n", "s", "m", "nowhere", true, true};
         EXPECT_EQ(c.fabric.datastores.at("m"), want);
       }},
      {"datastore without name", "[fabric.datastores.m]\nkind = \"k\"\n",
       "missing field `name`\nin `fabric.datastores.m`\n"},
      {"datastore without both", "[fabric.datastores.m]\n",
       "missing field `kind`\nin `fabric.datastores.m`\n"},
      {"seed_cumulative string", "[fabric.datastores.m]\nkind = \"k\"\nname = \"n\"\n"
       "seed_cumulative = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean\n"
       "in `fabric.datastores.m.seed_cumulative`\n"},
      {"bad value before unknown key: file order", "[fabric.datastores.x]\nname = 1\nb = 2\n",
       "invalid type: integer `1`, expected a string\nin `fabric.datastores.x.name`\n"},
      {"unknown key in a datastore", "[fabric.datastores.x]\nb = 2\nname = 1\n",
       "unknown field `b`, expected one of `kind`, `name`, `seed`, `migrations`, `service`, "
       "`seed_cumulative`, `adopt`\nin `fabric.datastores.x`\n"},
      {"datastores in byte order", "[fabric.datastores.zeta]\nkind = \"k\"\nname = \"z\"\n"
       "[fabric.datastores.alpha]\nkind = \"k\"\nname = \"a\"\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.fabric.datastores.begin()->first, "alpha"); }},
      {"datastore array of one", "[fabric.datastores]\nm = [\"k\"]\n",
       "invalid length 1, expected struct DatastoreDecl with 7 elements\n"
       "in `fabric.datastores.m`\n"},
      {"datastore array of two", "[fabric.datastores]\nm = [\"k\", \"n\"]\n", "",
       [](const RepoConfig& c) {
         // The two elements are the required ones. The three empty braces leave seed, migrations
         // and service at their defaults, and both flags are false.
         EXPECT_EQ(c.fabric.datastores.at("m"), (DatastoreDecl{"k", "n", {}, {}, {}, false, false}));
       }},
      {"datastore array of eight",
       "[fabric.datastores]\nm = [\"k\", \"n\", \"s\", \"m\", \"v\", true, false, 1]\n",
       "invalid length 8, expected fewer elements in array\nin `fabric.datastores.m`\n"},
      {"datastore as string", "[fabric.datastores]\nm = \"x\"\n",
       "invalid type: string \"x\", expected struct DatastoreDecl\nin `fabric.datastores.m`\n"},
      {"rules in file order", "[[fabric.forbid]]\nwhen = {}\nthen_absent = []\nreason = \"z\"\n"
       "[[fabric.forbid]]\nwhen = {B = \"2\", A = \"1\"}\nthen_absent = [\"Y\", \"X\"]\n"
       "reason = \"a\"\n", "",
       [](const RepoConfig& c) {
         // Asserted before indexing: with fewer rules the lines below would read past the end of
         // the vector.
         ASSERT_EQ(c.fabric.forbid.size(), 2u);
         // An empty condition and an empty list are accepted as written, and this rule stays in
         // first place although its reason sorts after the other one.
         EXPECT_EQ(c.fabric.forbid[0], (EnvForbidRule{{}, {}, "z"}));
         // `when` is a map, so B and A come out as A, B. `then_absent` is a list and keeps the
         // file's order, Y before X.
         EXPECT_EQ(c.fabric.forbid[1],
                   (EnvForbidRule{{{"A", "1"}, {"B", "2"}}, {"Y", "X"}, "a"}));
       }},
      {"rule without reason", "[[fabric.forbid]]\nwhen = {}\nthen_absent = []\n",
       "missing field `reason`\nin `fabric.forbid`\n"},
      {"rule without then_absent", "[[fabric.forbid]]\nwhen = {}\nreason = \"r\"\n",
       "missing field `then_absent`\nin `fabric.forbid`\n"},
      {"rule empty", "[[fabric.forbid]]\n", "missing field `when`\nin `fabric.forbid`\n"},
      {"then_absent single string", "[[fabric.forbid]]\nwhen = {}\nthen_absent = \"X\"\n"
       "reason = \"r\"\n",
       "invalid type: string \"X\", expected a sequence\nin `fabric.forbid.then_absent`\n"},
      {"when value number", "[[fabric.forbid]]\nwhen = {A = 1}\nthen_absent = []\n"
       "reason = \"r\"\n",
       "invalid type: integer `1`, expected a string\nin `fabric.forbid.when.A`\n"},
      {"unknown key in a rule: file order", "[[fabric.forbid]]\nwhy = 1\nwhen = 2\n",
       "unknown field `why`, expected one of `when`, `then_absent`, `reason`\n"
       "in `fabric.forbid`\n"},
      {"rule as string", "[fabric]\nforbid = [\"x\"]\n",
       "invalid type: string \"x\", expected struct EnvForbidRule\nin `fabric.forbid`\n"},
      {"rule array form", "[fabric]\nforbid = [[{A = \"1\"}, [\"X\"], \"r\"]]\n", "",
       [](const RepoConfig& c) {
         // Inside the list of rules, the inner array gives when, then_absent and reason by
         // position.
         EXPECT_EQ(c.fabric.forbid.at(0), (EnvForbidRule{{{"A", "1"}}, {"X"}, "r"}));
       }},
      {"rule array of four", "[fabric]\nforbid = [[{}, [], \"r\", 1]]\n",
       "invalid length 4, expected fewer elements in array\nin `fabric.forbid`\n"},
      {"rule array of none", "[fabric]\nforbid = [[]]\n",
       "invalid length 0, expected struct EnvForbidRule with 3 elements\nin `fabric.forbid`\n"},
  });
}

// The loader's own steps over text: unknown top-level keys, schema, excludes, gate.
TEST(RepoConfigTest, LoaderChecks) {
  // Unknown keys come before wrong kinds, kinds before globs, globs before gate braces. Schema 0
  // and 1 refuse unknown keys; 2 lets them through. This test uses the low 32 bits, and 0 for a
  // non-integer: 4294967296 counts as 0, while 4294967298 counts as 2, passes, and then fails the
  // u32 reading. The glob message proposes the entry without its trailing `*`, `?`, `[` and `/`,
  // plus one slash: `build//?[` becomes `build/`, `**` becomes `/`, and `*.o` keeps its star
  // because it ends in a letter.
  run_cases({
      {"one unknown key", "bogus = 1\n", "unknown key(s) [\"bogus\"] at schema 0" + kUnknownTail},
      {"unknown key at schema 1", "schema = 1\nbogus = 1\n",
       "unknown key(s) [\"bogus\"] at schema 1" + kUnknownTail},
      {"two unknown keys in byte order", "zeta = 1\nalpha = 2\n",
       "unknown key(s) [\"alpha\", \"zeta\"] at schema 0" + kUnknownTail},
      {"unknown key quoted with escapes", "\"a\\\"b\" = 1\n",
       "unknown key(s) [\"a\\\"b\"] at schema 0" + kUnknownTail},
      {"schema as string: refused at schema 0", "schema = \"2\"\nbogus = 1\n",
       "unknown key(s) [\"bogus\"] at schema 0" + kUnknownTail},
      {"schema as string alone", "schema = \"2\"\n",
       "invalid type: string \"2\", expected u32\nin `schema`\n"},
      {"schema low 32 bits 0", "schema = 4294967296\nbogus = 1\n",
       "unknown key(s) [\"bogus\"] at schema 0" + kUnknownTail},
      {"schema 2 lets the key through", "schema = 2\nbogus = {a = 1}\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.schema, 2u); }},
      {"schema beyond u32: through, then the u32 error", "schema = 4294967298\nbogus = 1\n",
       "invalid value: integer `4294967298`, expected u32\nin `schema`\n"},
      {"known keys at schema 7: no word", "schema = 7\nident = \"x\"\n", ""},
      {"contract and atoms of any kind", "contract = 1\natoms = [{a = 1}]\n", ""},
      {"wrong kind and unknown key: unknown reported", "excludes = 1\nbogus = 1\n",
       "unknown key(s) [\"bogus\"] at schema 0" + kUnknownTail},
      {"glob a/**", "excludes = [\"a/**\", \"**\"]\n",
       "excludes entry \"a/**\" is a glob, and excludes match whole paths - write it as a "
       "directory: \"a/\"\n"},
      {"glob ** alone", "excludes = [\"ok\", \"**\"]\n",
       "excludes entry \"**\" is a glob, and excludes match whole paths - write it as a "
       "directory: \"/\"\n"},
      {"glob with a suffix keeps its characters", "excludes = [\"*.o\"]\n",
       "excludes entry \"*.o\" is a glob, and excludes match whole paths - write it as a "
       "directory: \"*.o/\"\n"},
      {"glob ? and [ trimmed", "excludes = [\"build//?[\"]\n",
       "excludes entry \"build//?[\" is a glob, and excludes match whole paths - write it as a "
       "directory: \"build/\"\n"},
      {"plain names, empty entry", "excludes = [\"target\", \"out/\", \"/abs\", \"\"]\n", "",
       [](const RepoConfig& c) { EXPECT_EQ(c.excludes, (Strings{"target", "out/", "/abs", ""})); }},
      {"gate opening brace", "[gate.env]\nB = \"{\"\n",
       "[gate.env] B = \"{\" carries a render token - [gate.env] is literal (it rides every "
       "worker, fabric or not); tokens belong in [fabric.env]\n"},
      {"gate later key named", "[gate.env]\nA = \"plain\"\nB = \"}\"\n",
       "[gate.env] B = \"}\" carries a render token - [gate.env] is literal (it rides every "
       "worker, fabric or not); tokens belong in [fabric.env]\n"},
      {"glob and brace: glob reported", "excludes = [\"*\"]\n[gate.env]\nA = \"{\"\n",
       "excludes entry \"*\" is a glob, and excludes match whole paths - write it as a "
       "directory: \"/\"\n"},
  });
}

// Reads the sections together, which the tables above take one by one, and compares the whole
// record, so a key that leaked into a neighbouring section would show. It also mixes spellings: a
// platform written as a table, `floor` as an array, one command as a line and one as an argv.
TEST(RepoConfigTest, FullFile) {
  // The plain keys stand before the first header because TOML assigns a key to the table opened
  // last; moved further down, `platform` would become a key of that section. The doubled
  // backslashes leave the escapes for the TOML parser to resolve, not the C++ compiler.
  const std::string text =
      "ident = 1979-05-27T07:32:00Z\n"
      "schema = 1\n"
      "excludes = [\"target\", \"node_modules/\"]\n"
      "provision = [\"rustup\"]\n"
      "allow_tracked_env = [\".envrc\"]\n"
      "platform = { linux = {} }\n"
      "contract = \"ignored\"\n"
      "[classes]\n"
      "local = [\"ui\"]\n"
      "gpu = [\"train\"]\n"
      "requires = { test = [\"bin:cc\", \"bin:make>=4\"] }\n"
      "[class.test]\n"
      "route = \"any\"\n"
      "warm = [\"target\"]\n"
      "[class.ui]\n"
      "cwd = \"ui\"\n"
      "[[prepare]]\n"
      "name = \"deps\"\n"
      "fingerprint = [\"Cargo.lock\"]\n"
      "run = \"cargo\\tfetch\\u00A0--locked\\u3000-q\"\n"
      "[[prepare]]\n"
      "run = [\"sh\", \"-c\", \"\", \"x  y\"]\n"
      "[parity.cc]\n"
      "probe = \"cc --version\"\n"
      "compare = \"floor\"\n"
      "floor = [\"VERSION\", \"v\"]\n"
      "[cache.cargo]\n"
      "env = { CARGO_HOME = \"{pool}/cargo\" }\n"
      "jobs_env = [\"MAKEFLAGS_J\"]\n"
      "[gate.env]\n"
      "RUST_LOG = \"info\"\n"
      "[fabric]\n"
      "worker_token = \"tok\"\n"
      "env = { DATABASE_URL = \"postgres://{host}\" }\n"
      "[fabric.services.db]\n"
      "air = \"pg1\"\n"
      "probe = \"postgres\"\n"
      "required = true\n"
      "[fabric.services.web]\n"
      "air = \"w1\"\n"
      "probe = { http = \"/health\" }\n"
      "[[fabric.forbid]]\n"
      "when = { CI = \"1\" }\n"
      "then_absent = [\"SECRET\"]\n"
      "reason = \"no secrets in CI\"\n"
      "[fabric.datastores.main]\n"
      "kind = \"postgres\"\n"
      "name = \"app\"\n"
      "service = \"db\"\n"
      "adopt = true\n";
  auto r = parse_repo_config(text, "P");
  ASSERT_TRUE(r) << r.error().text();

  // The expected record is filled in by hand and starts from the defaults, so what is not set here
  // is a claim too: `contract`, for one, is in the text and has no counterpart below.
  RepoConfig want;
  want.ident = "1979-05-27T07:32:00Z";
  want.schema = 1;
  want.excludes = {"target", "node_modules/"};
  want.provision = {"rustup"};
  want.allow_tracked_env = {".envrc"};
  want.platform = RepoPlatform::Linux;
  want.classes.local = {"ui"};
  want.classes.gpu = {"train"};
  want.classes.requires_ = {{"test", {"bin:cc", "bin:make>=4"}}};
  // operator[] makes the entry on first use. The `test` and `ui` classes thereby exist with
  // default fields, and just the keys present in the text are set on them.
  want.class_["test"].route = "any";
  want.class_["test"].warm = {"target"};
  want.class_["ui"].cwd = "ui";
  PrepareRule deps;
  deps.name = "deps";
  deps.fingerprint = {"Cargo.lock"};
  // The line in the file separates its words with a tab, U+00A0 and U+3000, so this also shows
  // that the splitting happens after the escapes have been resolved.
  deps.run = {"cargo", "fetch", "--locked", "-q"};
  PrepareRule sh;
  // No name is set, as in the file. The empty argument and the double blank come through because
  // this command is an argv.
  sh.run = {"sh", "-c", "", "x  y"};
  want.prepare = {deps, sh};
  ParityRule cc;
  cc.probe = {"cc", "--version"};
  cc.compare = CompareKind::Floor;
  // The file gives `["VERSION", "v"]`, so file and after are set, json is absent and whole is
  // false.
  cc.floor = FloorReader{"VERSION", "v", std::nullopt, false};
  want.parity["cc"] = cc;
  // `{pool}` stays in the record as text. Reading a file does not fill in path tokens;
  // expand_path_template does that as a separate step with the values it is given.
  want.cache["cargo"] = CacheTable{{{"CARGO_HOME", "{pool}/cargo"}}, {"MAKEFLAGS_J"}};
  want.gate.env = {{"RUST_LOG", "info"}};
  want.fabric.worker_token = "tok";
  // Braces are allowed here, whereas the same value under `[gate.env]` would make the whole file
  // fail.
  want.fabric.env = {{"DATABASE_URL", "postgres://{host}"}};
  want.fabric.services["db"] = FabricServiceDecl{"pg1", {ProbeDecl::Form::Kind, "postgres"}, true};
  want.fabric.services["web"] = FabricServiceDecl{"w1", {ProbeDecl::Form::Http, "/health"}, false};
  want.fabric.forbid = {EnvForbidRule{{{"CI", "1"}}, {"SECRET"}, "no secrets in CI"}};
  want.fabric.datastores["main"] = DatastoreDecl{"postgres", "app", {}, {}, "db", false, true};
  EXPECT_EQ(*r, want);
}

// --- the loader over files ---

using merovane::testing::TempDir;

// Folds the outcome of a load into one string, so the file table can compare a single value:
// `<loaded>` for success, otherwise the kind of the error and its text. The prefix matters because
// the text alone does not say whether the file could not be read or its content was refused.
std::string read_error(const std::filesystem::path& dir) {
  auto r = load_repo_config(dir);
  if (r) return "<loaded>";
  return std::string(r.error().kind == ConfigError::Kind::Io ? "Io: " : "Parse: ") +
         r.error().text();
}

// Checks what parse_repo_config over a text cannot show: a missing file, things at that path that
// are not plain files, the size limit and the encoding. All steps share one directory and one
// path, so each step has to replace what the one before it left there.
TEST(RepoConfigTest, LoaderFiles) {
  TempDir t;
  const auto file = t.path() / ".merovane.toml";
  const std::string p = file.string();

  {
    // Captures at the lowest level so that any log line would be seen: a repository without a
    // config file, or with an empty one, has to load in silence. The block ends the capture before
    // the later loads.
    telemetry::ScopedCapture cap("trace");
    auto missing = load_repo_config(t.path());
    ASSERT_TRUE(missing);
    // A missing file is not an error and gives the same defaults as an empty file. A caller cannot
    // tell the two apart from the result.
    EXPECT_EQ(*missing, RepoConfig{});
    t.write(".merovane.toml", "");
    auto empty = load_repo_config(t.path());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, RepoConfig{});
    EXPECT_TRUE(cap.lines().empty());
  }

  t.write(".merovane.toml", "excludes = [\"dist\"]\n");
  auto ok = load_repo_config(t.path());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->excludes, Strings{"dist"});

  t.write(".merovane.toml", "bogus = 1\n");
  // The message carries the full path of the file, not just the directory that was passed in.
  EXPECT_EQ(read_error(t.path()),
            "Parse: cannot parse " + p + ": unknown key(s) [\"bogus\"] at schema 0" + kUnknownTail);

  // `make` puts something at the config path and `want` is the full read_error text for it. The
  // lambdas capture the directory and the path by reference, which holds because the array lives
  // in the same scope as both.
  struct FileCase {
    const char* label;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directory(file); },
       "Io: cannot read " + p + ": Is a directory (os error 21)"},
      {"bad UTF-8", [&] { t.write(".merovane.toml", "ident = \"\xff\"\n"); },
       "Io: cannot read " + p + ": stream did not contain valid UTF-8"},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Io: cannot read " + p + ": not a regular file (a FIFO, socket or device) - refused"},
      {"link to the zero device",
       [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "Io: cannot read " + p + ": not a regular file (a FIFO, socket or device) - refused"},
      {"1 MiB and one byte",
       [&] { t.write(".merovane.toml", "#" + std::string(kRepoConfigMaxBytes - 1, 'x') + "\n\n"); },
       "Io: cannot read " + p + ": larger than 1048576 bytes - refused"},
      {"1 MiB exactly", [&] {
         // One `#`, the limit less two times `x`, and a newline add up to exactly the limit, so
         // the bound itself is still accepted. The content is a single comment line, which keeps
         // the file valid TOML with no keys, so the size alone decides the outcome.
         t.write(".merovane.toml", "#" + std::string(kRepoConfigMaxBytes - 2, 'x') + "\n");
       },
       "<loaded>"},
      {"dangling link reads as missing",
       [&] { std::filesystem::create_symlink(t.path() / "nowhere", file); }, "<loaded>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to come before `make`: mkfifo and create_symlink fail when the name is taken, and a row
    // may leave a directory, a FIFO or a link behind. remove_all removes a link itself and not its
    // target, so /dev/zero is not touched, and it reports no error when nothing is there.
    std::filesystem::remove_all(file);
    c.make();
    // The FIFO and zero device rows also check that the load ends at all. A plain blocking open of
    // a FIFO waits for a writer, and /dev/zero has no end to read to, so the loader must refuse
    // both by file type. The dangling link counts as a missing file and loads the defaults.
    EXPECT_EQ(read_error(t.path()), c.want);
  }
  std::filesystem::remove_all(file);
}

// A header of 300 000 dotted parts recurses in the TOML library far past an 8 MiB stack; the
// loader parses on a thread of its own, so a caller on an ordinary thread gets the error.
TEST(RepoConfigTest, DeepHeaderFromAnOrdinaryThread) {
  TempDir t;
  // The first part is written here and the loop adds 299 999 more. With the closing bracket and
  // the newline that makes 2 + 599 998 + 2 = 600 002 bytes, which is below the size limit of 1 048
  // 576, so the text reaches the parser and is not refused for its length.
  std::string header = "[a";
  for (int i = 1; i < 300000; ++i) header += ".a";
  header += "]\n";
  ASSERT_GT(header.size(), 600000u);
  t.write(".merovane.toml", header);

  // Carries the directory into the thread and the result back out through the one pointer that
  // pthread_create passes on. It lives on this test's stack, which is long enough because the test
  // joins the thread before it reads the result or returns.
  struct Job {
    std::filesystem::path dir;
    std::string got;
  } job{t.path(), {}};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // Sets 8 MiB (8 << 20 = 8 388 608 bytes) explicitly, so the calling thread's stack does not
  // depend on the limits of the machine or on the platform's default for new threads.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, std::size_t{8} << 20), 0);
  pthread_t thread{};
  // The lambda captures nothing, as it must to convert to the plain function pointer that
  // pthread_create expects; its data comes through the argument.
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  // The result is stored here and not checked inside the thread. The join makes
                  // this write visible to the test, which compares the text afterwards.
                  j->got = read_error(j->dir);
                  return nullptr;
                },
                &job),
            0);
  ::pthread_attr_destroy(&attr);
  ::pthread_join(thread, nullptr);
  // The expected error comes from the unknown-key check, which runs after parsing. Getting it
  // shows that the whole header was parsed without exhausting a stack: the dotted parts nest below
  // one top-level key, `a`, and that key is not known at schema 0.
  EXPECT_EQ(job.got, "Parse: cannot parse " + (t.path() / ".merovane.toml").string() +
                         ": unknown key(s) [\"a\"] at schema 0" + kUnknownTail);
}

// From schema 2 on, unknown keys are not refused but named in one warning. The table checks the
// warning and the result of the load separately, since a file can produce both.
TEST(RepoConfigTest, NewerSchemaWarning) {
  TempDir t;
  const std::string p = (t.path() / ".merovane.toml").string();
  struct WarnCase {
    const char* label;
    std::string text;
    std::string keys;         // the warning's `keys`; empty: no warning
    // The schema as the key check saw it, in 32 bits: 4294967298 is 2 to the power 32 plus 2 and
    // is logged as 2. In rows without a warning the value is not looked at.
    std::uint32_t declared;
    std::string error;        // empty: the record loads
  } cases[] = {
      {"schema 2 and one key", "schema = 2\nbogus = 1\n", "[\"bogus\"]", 2, ""},
      {"schema 9 and two keys", "schema = 9\nzz = 1\naa = {b = 1}\n", "[\"aa\", \"zz\"]", 9, ""},
      {"schema beyond u32", "schema = 4294967298\nbogus = 1\n", "[\"bogus\"]", 2,
       "cannot parse " + p + ": invalid value: integer `4294967298`, expected u32\nin `schema`\n"},
      {"schema as string", "schema = \"2\"\nbogus = 1\n", "", 0,
       "cannot parse " + p + ": unknown key(s) [\"bogus\"] at schema 0" + kUnknownTail},
      {"schema 7, known keys only", "schema = 7\ncontract = {x = 1}\n", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t.write(".merovane.toml", c.text);
    // Made after the file is written and anew in each round, so the lines belong to this load
    // alone. JSON output lets the fields be compared one by one and not as part of a formatted
    // line.
    telemetry::ScopedCapture cap("trace", /*json=*/true);
    auto r = load_repo_config(t.path());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // For the schema beyond u32 this error comes together with a warning: the key check has
      // already let the file through and logged it by the time the u32 reading fails.
      EXPECT_EQ(r.error().text(), c.error);
    }
    auto lines = cap.lines();
    // Covers two different cases: known keys at a high schema, where there is nothing to warn
    // about, and a refused file, where the error already names the keys and the log stays empty.
    if (c.keys.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // One warning per load, however many keys it names. Asserted, because the next line reads the
    // first element.
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["level"], "WARN");
    EXPECT_EQ(j["target"], "merovane_core::config");
    EXPECT_EQ(j["message"],
              "newer-schema keys ignored by this binary - not refused (C17)");
    EXPECT_EQ(j["path"], p);
    // The field is a string that looks like a list, not a JSON array, so it is compared as text.
    // The keys are in byte order: `aa` comes before `zz` although the file has them the other way
    // round.
    EXPECT_EQ(j["keys"], c.keys);
    EXPECT_EQ(j["declared"], c.declared);
    // The schema this program knows. It agrees with the refusals in LoaderChecks: a file at schema
    // 1 may hold just known keys, and one at schema 2 counts as newer.
    EXPECT_EQ(j["known"], 1);
  }
}

// Calls the check on a record made in memory, without any TOML. The path argument is what the
// message shows as the file.
TEST(RepoConfigTest, GateCheckOnARecord) {
  RepoConfig cfg;
  // One plain value and one with a lone opening brace in the middle. A complete token is not
  // needed for the refusal; either brace anywhere in the value is enough, and the message names
  // that variable.
  cfg.gate.env = {{"A", "x"}, {"Z", "a{b"}};
  auto r = check_gate_env_literal(cfg, "/r/.merovane.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
  EXPECT_EQ(r.error().text(),
            "cannot parse /r/.merovane.toml: [gate.env] Z = \"a{b\" carries a render token - "
            "[gate.env] is literal (it rides every worker, fabric or not); tokens belong in "
            "[fabric.env]\n");
  // With the offending entry gone, the same record has to pass. The check hands it back on
  // success, and the comparison below shows that it comes back unchanged.
  cfg.gate.env.erase("Z");
  auto ok = check_gate_env_literal(cfg, "/r/.merovane.toml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, cfg);
}

// --- environment helpers ---

TEST(RepoConfigTest, ReservedKeys) {
  // `env` is the expected answer of is_reserved_env_key and `cache` that of
  // is_reserved_cache_env_key. In these rows a key reserved for the first is reserved for the
  // second as well, and the cache side adds CARGO_INCREMENTAL and CARGO_TARGET_DIR. HOME and its
  // like match as whole names, so HOMEX is free, while LD_ and MEROVANE_ match as prefixes, even
  // with nothing after them. Case counts: `home` and `ld_preload` are free.
  struct KeyCase {
    const char* key;
    bool env;
    bool cache;
  } cases[] = {
      {"HOME", true, true},           {"USER", true, true},
      {"SHELL", true, true},          {"TMPDIR", true, true},
      {"LOGNAME", true, true},        {"LD_PRELOAD", true, true},
      {"DYLD_INSERT_LIBRARIES", true, true},
      {"MEROVANE_HOME", true, true},  {"_MEROVANE_SAFEGUARD", true, true},
      {"LD_", true, true},            {"MEROVANE_", true, true},
      {"home", false, false},         {"PATH", false, false},
      {"", false, false},             {"HOMEX", false, false},
      {"XLD_A", false, false},        {"MEROVANE", false, false},
      {"ld_preload", false, false},   {"CARGO_INCREMENTAL", false, true},
      {"CARGO_TARGET_DIR", false, true},
      {"CARGO_HOME", false, false},   {"CARGO_INCREMENTAL_X", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_reserved_env_key(c.key), c.env);
    EXPECT_EQ(is_reserved_cache_env_key(c.key), c.cache);
  }
}

// The tokens are replaced one after another, in the order tree, pool, state, jobs, each over the
// result so far. A value may thus bring in a later token: `{tree}/c` with tree `/t{pool}` becomes
// `/t{pool}/c` and then `/t/p/c`. An earlier token stays: a pool of `/p{tree}` keeps its `{tree}`,
// because that step is over. Changing the order changes both outcomes.
TEST(RepoConfigTest, PathTemplate) {
  struct TemplateCase {
    const char* label;
    const char* text;
    const char* tree;
    const char* pool;
    const char* state;
    // Written in decimal with no special case at the ends of the range: 0 gives `0`, and
    // 4294967295 comes out in full without turning negative.
    unsigned jobs;
    // The result is pure text replacement. Slashes are not tidied, so a pool of `/p/{state}` with
    // state `/s` gives `/p//s`, and braces that do not form one of the four tokens, such as
    // `{home}` or `{ tree}`, stay as they are and raise no error.
    const char* want;
  } cases[] = {
      {"tree and jobs", "{tree}/x{jobs}", "/t", "/p", "/s", 12, "/t/x12"},
      {"tree holding {pool}", "{tree}/c", "/t{pool}", "/p", "/s", 1, "/t/p/c"},
      {"pool holding {tree} stays", "{pool}", "/t", "/p{tree}", "/s", 1, "/p{tree}"},
      {"pool holding {state}", "{pool}", "/t", "/p/{state}", "/s", 1, "/p//s"},
      {"state holding {jobs}", "{state}", "/t", "/p", "/s{jobs}", 3, "/s3"},
      {"every token, repeated", "{tree}{tree}:{pool}:{state}:{jobs}{jobs}", "a", "b", "/s", 0,
       "aa:b:/s:00"},
      {"other tokens and braces stay", "{home}/{ tree}/{tree/{}", "/t", "/p", "/s", 1,
       "{home}/{ tree}/{tree/{}"},
      {"no tokens", "plain", "/t", "/p", "/s", 1, "plain"},
      {"empty", "", "/t", "/p", "/s", 1, ""},
      {"largest count", "{jobs}", "/t", "/p", "/s", 4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(expand_path_template(c.text, c.tree, c.pool, c.state, c.jobs), c.want);
  }
}

}  // namespace
}  // namespace merovane::core::config
