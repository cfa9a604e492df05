// What a hardened member's key may run: the splitter and the allow-list.
#include "core/wall/gate_policy.h"

#include <gtest/gtest.h>

namespace merovane::core::wall {
namespace {

using Words = std::optional<std::vector<std::string>>;

// The splitter gives words or nullopt. Blanks part words, the UTF-8 no-break and ideographic
// spaces among them. Quotes group without ending a word, so ab'c d'e is the one word "abc de", and
// an empty pair of quotes is still a word. An unclosed quote gives nullopt.
TEST(GateSplitter, WordsQuotesAndMetacharacters) {
  struct Case {
    std::string in;
    Words out;
  };
  // The no-break space row is written as three literals because a hex escape takes every hex digit
  // that follows: in one literal, \xa0b and \x80c would swallow the letters b and c.
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {" \t\n ", std::vector<std::string>{}},
      {"a  b\tc", std::vector<std::string>{"a", "b", "c"}},
      {"''", std::vector<std::string>{""}},
      {"a \"\" b", std::vector<std::string>{"a", "", "b"}},
      {"ab'c d'e", std::vector<std::string>{"abc de"}},
      {"'a;b|c&d$(e)`f`<g>h\\i'", std::vector<std::string>{"a;b|c&d$(e)`f`<g>h\\i"}},
      {"\"it's\"", std::vector<std::string>{"it's"}},
      {"a\xc2\xa0" "b\xe3\x80\x80" "c", std::vector<std::string>{"a", "b", "c"}},
      {"caf\xc3\xa9", std::vector<std::string>{"caf\xc3\xa9"}},
      {"a 'b", std::nullopt},
      {"a \"b'", std::nullopt},
  };
  // Both sides are optionals, so blank input, which gives an empty list, is kept apart from
  // refused input, which gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.in), c.out) << c.in;
  // One bare metacharacter between two plain letters leaves nothing else to refuse. The same ten
  // characters pass as plain text inside single quotes in the table above.
  for (char meta : std::string("$&();<>\\`|")) {
    EXPECT_EQ(split_command_words(std::string("a") + meta + "b"), std::nullopt) << meta;
  }
}

// Rows fill this by position, so the order of the fields matters. Only the field that belongs to
// the kind is compared; a Relay row checks the kind alone.
struct Expect {
  GateDecision::Kind kind;
  std::vector<std::string> args;  ///< Run
  std::string text;               ///< Refuse: a part of the text
};

TEST(GatePolicy, AllowListAsMended) {
  const std::string m = "m";
  // The tail of the refusal, from the quote that closes the repeated command, so one constant
  // serves rows with different commands.
  const std::string notv = "' is not a fleet verb - the key runs the relay and the machine verbs only";
  GateFacts none;
  GateFacts booked{{"0123abcd", "89abcdef"}, std::nullopt};
  // The lease sits with the second id, so a check that looked at the first id alone would fail the
  // wall rows.
  GateFacts leased{{"0123abcd", "89abcdef"}, std::string("89abcdef")};
  // Somebody holds the lease, but not under an id of this member, which must count the same as no
  // lease.
  GateFacts foreign_lease{{"0123abcd"}, std::string("ffff0000")};
  using K = GateDecision::Kind;
  // cmd is nullopt when no command came at all; that and a command of blanks only get the refusal
  // that speaks of a shell.
  struct Case {
    std::optional<std::string> cmd;
    GateFacts facts;
    Expect want;
  };
  // The program may carry a path, and its word is left out of args. A quoted $HOME passes where a
  // bare one is refused. Words after the verb fare differently: relay-stdio ignores them, wall
  // open replaces them with the member's own name, and pause --member other is refused. wall open
  // needs the lease, wall close does not.
  const Case cases[] = {
      {std::nullopt, none, {K::Refuse, {}, "m: the fleet key opens no shell - it runs the relay"}},
      {"  \t", none, {K::Refuse, {}, "opens no shell"}},
      {"merovaned relay-stdio", none, {K::Relay, {}, ""}},
      {"merovaned relay-stdio extra words", none, {K::Relay, {}, ""}},
      {"'$HOME/.merovane/bin/merovaned' relay-stdio", none, {K::Relay, {}, ""}},
      {"\"$HOME/.merovane/bin/merovaned\" status --porcelain", none, {K::Run, {"status", "--porcelain"}, ""}},
      {"$HOME/.merovane/bin/merovaned relay-stdio", none, {K::Refuse, {}, notv}},
      {"merovaned status", none, {K::Run, {"status"}, ""}},
      {"/any/dir/merovaned gc", none, {K::Run, {"gc"}, ""}},
      {"merovaned doctor", none, {K::Run, {"doctor"}, ""}},
      {"merovaned capacity", none, {K::Run, {"capacity"}, ""}},
      {"merovaned presence", none, {K::Run, {"presence"}, ""}},
      {"merovaned roster", none, {K::Run, {"roster"}, ""}},
      // A member's pause is its own: the member is named after the words it sent.
      {"merovaned pause", none, {K::Run, {"pause", "--member", "m"}, ""}},
      {"merovaned pause 30m", none, {K::Run, {"pause", "30m", "--member", "m"}, ""}},
      {"merovaned pause --member other", none, {K::Refuse, {}, notv}},
      // Words that edit the owner's files or stop the owner's jobs.
      {"merovaned pause --now", none, {K::Refuse, {}, notv}},
      {"merovaned pause 30m --now", none, {K::Refuse, {}, notv}},
      // A member's resume lifts its own pauses only, whatever words follow.
      {"merovaned resume", none, {K::Run, {"resume", "--member", "m"}, ""}},
      {"merovaned resume --member other", none, {K::Refuse, {}, notv}},
      {"merovaned roster add=m:0123abcd", none, {K::Refuse, {}, notv}},
      {"merovaned capacity slots=9", none, {K::Refuse, {}, notv}},
      {"merovaned presence ignore", none, {K::Refuse, {}, notv}},
      {"merovaned gc off", none, {K::Refuse, {}, notv}},
      {"merovaned status --verbose", none, {K::Refuse, {}, notv}},
      {"merovaned doctor x", none, {K::Refuse, {}, notv}},
      {"merovaned ceremony take --principal 0123abcd", booked,
       {K::Run, {"ceremony", "take", "--principal", "0123abcd"}, ""}},
      {"merovaned ceremony release --principal 89abcdef --host mac", booked,
       {K::Run, {"ceremony", "release", "--principal", "89abcdef", "--host", "mac"}, ""}},
      {"merovaned ceremony take --principal ffff0000", booked,
       {K::Refuse, {}, "'ffff0000' is not one of your client ids"}},
      {"merovaned ceremony take --principal 0123abcd --port 1", booked, {K::Refuse, {}, notv}},
      {"merovaned ceremony grab --principal 0123abcd", booked, {K::Refuse, {}, notv}},
      {"merovaned ceremony take", booked, {K::Refuse, {}, notv}},
      {"merovaned wall open", leased, {K::Run, {"wall", "open", "--member", "m"}, ""}},
      {"merovaned wall open --member other", leased, {K::Run, {"wall", "open", "--member", "m"}, ""}},
      {"merovaned wall close", none, {K::Run, {"wall", "close", "--member", "m"}, ""}},
      {"merovaned wall open", booked, {K::Refuse, {}, "holds the ceremony lease"}},
      {"merovaned wall open", foreign_lease, {K::Refuse, {}, "holds the ceremony lease"}},
      {"merovaned wall", leased, {K::Refuse, {}, notv}},
      {"merovaned wall shut", leased, {K::Refuse, {}, notv}},
      {"merovaned", none, {K::Refuse, {}, notv}},
      {"merovaned serve", none, {K::Refuse, {}, notv}},
      {"merovaned exec-shim true", none, {K::Refuse, {}, notv}},
      {"merovaned gate --member x", none, {K::Refuse, {}, notv}},
      {"merovaned uninstall", none, {K::Refuse, {}, notv}},
      {"merovaned STATUS", none, {K::Refuse, {}, notv}},
      {"/opt/merovane status", none, {K::Refuse, {}, notv}},
      {"merovaned/.. status", none, {K::Refuse, {}, notv}},
      {"merovaned status; touch /tmp/x", none, {K::Refuse, {}, notv}},
      {"merovaned status | sh", none, {K::Refuse, {}, notv}},
      {"merovaned status & sh", none, {K::Refuse, {}, notv}},
      {"merovaned status $(touch /tmp/x)", none, {K::Refuse, {}, notv}},
      {"merovaned status `touch /tmp/x`", none, {K::Refuse, {}, notv}},
      {"merovaned status > /tmp/x", none, {K::Refuse, {}, notv}},
      {"merovaned status\ntouch /tmp/x", none, {K::Refuse, {}, notv}},
      {"merovaned status '; touch /tmp/x'", none, {K::Refuse, {}, notv}},
      {"merovaned status '", none, {K::Refuse, {}, notv}},
      {"bash -c 'merovaned status'", none, {K::Refuse, {}, notv}},
  };
  for (const auto& c : cases) {
    GateDecision d = gate_policy(m, c.cmd, "/home/u/", c.facts);
    const std::string what = c.cmd.value_or("(none)");
    EXPECT_EQ(d.kind, c.want.kind) << what << " -> " << d.text;
    if (c.want.kind == K::Run) {
      EXPECT_EQ(d.args, c.want.args) << what;
    }
    if (c.want.kind == K::Refuse) {
      // An empty text would be found in any refusal, so a Refuse row has to name a phrase.
      EXPECT_NE(d.text.find(c.want.text), std::string::npos) << what << " -> " << d.text;
    }
  }
}

// The refusal repeats the command with outer blanks trimmed and inner ones kept, so both spaces
// before frob survive. Here the text is compared whole, where the table looks for a part.
TEST(GatePolicy, RefusalTextsAndBrokenMemberNames) {
  GateDecision d = gate_policy("m", std::string("  merovaned  frob \t"), "/h", {});
  EXPECT_EQ(d.text,
            "m: 'merovaned  frob' is not a fleet verb - the key runs the relay and the machine "
            "verbs only");
  for (std::string bad : std::vector<std::string>{"", "M", "-x", "a b", std::string(33, 'a'), std::string("a\nb")}) {
    // This command gives Relay for member m, so the refusal has to come from the name, even though
    // the command itself is allowed.
    GateDecision r = gate_policy(bad, std::string("merovaned relay-stdio"), "/h", {});
    EXPECT_EQ(r.kind, GateDecision::Kind::Refuse) << bad;
    EXPECT_NE(r.text.find("is not a member name"), std::string::npos) << r.text;
  }
}

}  // namespace
}  // namespace merovane::core::wall
