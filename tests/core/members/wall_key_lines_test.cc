// Hardened key lines: finding, opening and restoring them, and the wall record.
#include "core/wall/key_lines.h"

#include <gtest/gtest.h>

namespace merovane::core::wall {
namespace {

const std::string kPrefix = "command=\"$HOME/.merovane/bin/merovaned gate --member m\"";

TEST(WallKeyLines, KeyBodies) {
  struct Case {
    std::string line;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"ssh-ed25519 AAAA c", "AAAA"},
      {"ssh-rsa BBBB", "BBBB"},
      {"ecdsa-sha2-nistp256 CCCC x y", "CCCC"},
      {"sk-ssh-ed25519@openssh.com DDDD", "DDDD"},
      {"  \tssh-ed25519  EEEE", "EEEE"},
      {"no-pty ssh-ed25519 FFFF", "FFFF"},
      {kPrefix + " ssh-ed25519 GGGG me@mac", "GGGG"},
      {kPrefix + ",no-agent-forwarding ssh-rsa HHHH", "HHHH"},
      // Blanks and key-type words inside the quoted options do not count.
      {"command=\"$HOME/.merovane/bin/merovaned gate --member ssh-x\" ssh-ed25519 IIII", "IIII"},
      {"from=\"a b\",command=\"x ssh-rsa y\" ssh-ed25519 JJJJ", "JJJJ"},
      {"ssh-ed25519", std::nullopt},
      {kPrefix + " ssh-ed25519", std::nullopt},
      {"# ssh-ed25519 KKKK", std::nullopt},
      {"", std::nullopt},
      {"garbage words here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_body_of_line(c.line), c.body) << c.line;
}

TEST(WallKeyLines, OpeningAndClosingByteForByte) {
  const std::string hardened = kPrefix + " ssh-ed25519 AAAA m@mac";
  const std::string text = "ssh-rsa OWNER o@x\n" + hardened + "\nssh-ed25519 LAST\n";
  auto opened = find_member_key_lines(text, "m");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, "ssh-rsa OWNER o@x\n ssh-ed25519 AAAA m@mac\nssh-ed25519 LAST\n");
  EXPECT_EQ(opened->record, (Opened{"m", "AAAA", hardened}));
  EXPECT_EQ(restore_key_line(opened->text, opened->record), text);

  // Further options stay; only the forced command and its comma go.
  auto more = find_member_key_lines(kPrefix + ",no-pty,restrict ssh-rsa BBBB\n", "m");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->text, "no-pty,restrict ssh-rsa BBBB\n");

  // Only the first hardened line of the member opens; another member's is no match.
  const std::string two = hardened + "\n" + kPrefix + " ssh-ed25519 ZZZZ\n";
  auto first = find_member_key_lines(two, "m");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, " ssh-ed25519 AAAA m@mac\n" + kPrefix + " ssh-ed25519 ZZZZ\n");
  EXPECT_FALSE(find_member_key_lines(two, "mm"));
  EXPECT_FALSE(find_member_key_lines(kPrefix + " ssh-ed25519\n" + hardened, "m"));

  // Carriage returns go, a final line feed comes.
  auto crlf = find_member_key_lines("ssh-rsa X\r\n" + hardened, "m");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->text, "ssh-rsa X\n ssh-ed25519 AAAA m@mac\n");

  // A key deleted while open is not revived.
  EXPECT_EQ(restore_key_line("ssh-rsa OWNER o@x\n", opened->record), std::nullopt);
  EXPECT_EQ(restore_key_line("", opened->record), std::nullopt);
}

TEST(WallKeyLines, RecordsAndTampering) {
  const Opened good{"m", "AAAA", kPrefix + " ssh-ed25519 AAAA"};
  const std::string json = opened_json(good);
  EXPECT_EQ(json, "{\"member\":\"m\",\"blob\":\"AAAA\",\"line\":\"" +
                      std::string("command=\\\"$HOME/.merovane/bin/merovaned gate --member m\\\" "
                                  "ssh-ed25519 AAAA\"}"));
  EXPECT_EQ(parse_opened(json), good);
  EXPECT_FALSE(parse_opened("{\"member\":\"m\",\"blob\":\"A\"}"));
  EXPECT_FALSE(parse_opened("{\"member\":\"m\",\"member\":\"m\",\"blob\":\"A\",\"line\":\"l\"}"));
  EXPECT_FALSE(parse_opened("[1]"));
  EXPECT_FALSE(parse_opened("{\"member\":1,\"blob\":\"A\",\"line\":\"l\"}"));

  EXPECT_EQ(opened_record_problem(good, "m"), std::nullopt);
  EXPECT_TRUE(opened_record_problem(good, "n"));
  const Opened cases[] = {
      {"n", "AAAA", good.line},                          // another member
      {"m", "BBBB", good.line},                          // blob of another key
      {"m", "AAAA", "ssh-ed25519 AAAA"},                 // an unrestricted line
      {"m", "AAAA", good.line + "\nssh-rsa EVIL"},       // two lines in one
      {"m", "AAAA", "command=\"sh\" ssh-ed25519 AAAA"},  // another forced command
  };
  for (const auto& c : cases) EXPECT_TRUE(opened_record_problem(c, "m")) << c.line;
}

}  // namespace
}  // namespace merovane::core::wall
