/*
 * Checks the words a failed connection is reported with, from ssh's stderr to the final error
 * text. classify_ssh_stderr turns the stderr text into a class number, last_line and fault_line
 * choose the line to show, and TransportFault holds both for WireError to print. RelayWords
 * gathers the same stderr piece by piece, keeps a bounded tail of it and builds a fault from what
 * it holds at that moment.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/wire/ssh_words.h"
#include "core/wire/wire_error.h"

namespace merovane::core::wire {
namespace {

TEST(WireErrorText, Table) {
  struct Case {
    WireError error;
    const char* text;
  };
  // A transport fault with an empty line prints its class name alone, as the class 7 row does; a
  // filled line follows the name after a colon. The exit status, 255 in the class 3 row, does not
  // appear in the text.
  const Case cases[] = {
      {WireError::from_frame(proto::error::FrameError::lane_reserved()),
       "frame error: lane 255 is reserved"},
      {WireError::from_frame(proto::error::FrameError::too_long(1048577)),
       "frame error: frame length 1048577 exceeds MAX_FRAME_LEN 1048576"},
      {WireError::encode("out of memory"), "control encode failed: out of memory"},
      {WireError::decode("missing field `max`"), "control decode failed: missing field `max`"},
      {WireError::closed(), "peer closed the connection"},
      {WireError::transport({3, "ssh: connect to host w1 port 22: Connection refused", 255}),
       "ssh unreachable: ssh: connect to host w1 port 22: Connection refused"},
      {WireError::transport({7, "", std::nullopt}), "ssh master closed under this dial"},
      {WireError::from_io(std::make_error_code(std::errc::broken_pipe)), "io: Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(TransportFaultText, ClassNames) {
  // The position in this list is the class number, so reordering it changes what the test expects
  // of classes 0 to 8.
  const char* names[] = {"ssh refused",           "ssh key refused",
                         "ssh host key not pinned or changed", "ssh unreachable",
                         "ssh master timed out",  "ssh relay exec failed",
                         "daemon not reachable",  "ssh master closed under this dial",
                         "ssh"};
  for (std::uint8_t c = 0; c <= 8; ++c) {
    EXPECT_EQ((TransportFault{c, "", std::nullopt}.text()), names[c]);
    EXPECT_EQ((TransportFault{c, "x", 1}.text()), std::string(names[c]) + ": x");
  }
  auto empty = TransportFault::from_ssh(std::nullopt, "");
  EXPECT_EQ(empty, (TransportFault{7, "", std::nullopt}));
  EXPECT_EQ(empty.text(), "ssh master closed under this dial");
  // ssh ends its lines with a carriage return and a newline here; both must be gone from the
  // stored line, or the comparison below fails.
  auto refused = TransportFault::from_ssh(255, "ssh: connect to host w1 port 22: Connection refused\r\n");
  EXPECT_EQ(refused, (TransportFault{3, "ssh: connect to host w1 port 22: Connection refused", 255}));
}

TEST(ClassifySshStderr, Table) {
  struct Case {
    const char* text;
    std::uint8_t cls;
  };
  // Several rows hold words of more than one class, so they fix which one wins. A failed host key
  // check beats the permission refusal after it (2, not 1), and kex_exchange_identification beats
  // a later connect timeout (0, not 3). Letter case counts too: the banner ending in CHANGED is
  // class 2, the same words ending in a lower-case "changed" fall through to 8.
  const Case cases[] = {
      {"", 7},
      {"   \n\n  \t\n", 7},
      {"ssh: connect to host w1 port 22: Connection timed out\n", 3},
      {"Permission denied (publickey).\nConnection closed by 10.0.0.2 port 22\n", 1},
      {"Host key verification failed.\nPermission denied\n", 2},
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@", 2},
      {"Warning: the ED25519 host key is known by another name", 2},
      {"mux_client_request_session: read from master failed: Broken pipe", 5},
      {"Control socket connect(/tmp/cm-1): No such file or directory", 5},
      {"relay-stdio: daemon not reachable at /run/merovaned.sock", 6},
      {"kex_exchange_identification: read: Connection reset by peer", 0},
      {"kex_exchange_identification: banner line\nssh: connect timed out", 0},
      {"Too many authentication failures", 0},
      {"ssh: Could not resolve hostname w9: Name or service not known", 3},
      {"connect: No route to host", 3},
      {"WARNING: REMOTE HOST IDENTIFICATION has changed", 8},
      {"something else went wrong", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ssh_stderr(c.text), c.cls) << c.text;
}

// What ssh prints when a pinned key no longer matches: the banner says it, the last line does
// not.
constexpr const char* kChangedKeyBanner =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
    "Someone could be eavesdropping on you right now (man-in-the-middle attack)!\n"
    "It is also possible that a host key has just been changed.\n"
    "The fingerprint for the ED25519 key sent by the remote host is\n"
    "SHA256:Xw1nM0eX5bV3E1l9kPz7Q3d9xq2hS0aYpQe7mJ4rT8c.\n"
    "Please contact your system administrator.\n"
    "Add correct host key in /h/known_hosts to get rid of this message.\n"
    "Offending ED25519 key in /h/known_hosts:1\n"
    "Host key for w1 has changed and you have requested strict checking.\n"
    "Host key verification failed.\n";

TEST(FaultLine, AChangedHostKeyIsNamed) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  // With the changed-key banner present, the line leads with the change, adds the SHA256
  // fingerprint if the text has one, and closes with ssh's last line. A key that was never pinned
  // is of the same class but has no banner, so its last line stands alone.
  const Case cases[] = {
      {"changed, with the offered key", kChangedKeyBanner,
       "the worker's host key changed: it offered SHA256:Xw1nM0eX5bV3E1l9kPz7Q3d9xq2hS0aYpQe7mJ4rT8c, "
       "not the pinned key (REMOTE HOST IDENTIFICATION HAS CHANGED) - Host key verification "
       "failed."},
      {"changed, no fingerprint",
       "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\nHost key verification failed.\n",
       "the worker's host key changed (REMOTE HOST IDENTIFICATION HAS CHANGED) - Host key "
       "verification failed."},
      {"never pinned",
       "No ED25519 host key is known for w1 and you have requested strict checking.\n"
       "Host key verification failed.\n",
       "Host key verification failed."},
  };
  for (const auto& c : cases) {
    auto fault = TransportFault::from_ssh(255, c.text);
    EXPECT_EQ(fault.cls, TransportFault::kHostKey) << c.name;
    EXPECT_EQ(fault.line, c.line) << c.name;
    // The same text must give the same line when it comes through the buffer. The banner is well
    // under the 2048 bytes kept, so its first lines are still there when the fault is built.
    RelayWords words;
    words.push(c.text);
    ASSERT_TRUE(words.fault()) << c.name;
    EXPECT_EQ(words.fault()->line, c.line) << c.name;
  }
  // Another class keeps ssh's last line, whatever the text holds.
  EXPECT_EQ(fault_line(TransportFault::kOther, kChangedKeyBanner), "Host key verification failed.");
}

TEST(LastLine, Table) {
  struct Case {
    std::string text;
    std::string line;
  };
  // Blank lines are skipped from the end, and the line found is trimmed on both sides. Text with
  // nothing but white space gives an empty line, not an error.
  const Case cases[] = {
      {"first\nsecond\n\n   \n", "second"},
      {"only\r\n", "only"},
      {"", ""},
      {" \n\t\n", ""},
      {"  padded  ", "padded"},
      {std::string(301, 'x'), std::string(300, 'x')},
      // 300 characters, not bytes: each é is two bytes.
      {std::string(600, 'a').replace(0, 600, [] {
         std::string s;
         for (int i = 0; i < 301; ++i) s += "\xc3\xa9";
         return s;
       }()),
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(last_line(c.text), c.line);
}

TEST(RelayWords, KeepsTheTailOnWholeCharacters) {
  RelayWords words;
  EXPECT_FALSE(words.fault());
  words.push(std::string(" \n\t"));
  EXPECT_FALSE(words.fault());  // blank: none, not class 7

  RelayWords ascii;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
  ascii.push(big);
  // Of 3000 bytes the last 2048 stay, so the first 952 are dropped.
  EXPECT_EQ(ascii.text(), big.substr(3000 - 2048));

  // 2047 ASCII bytes then one three-byte character then one byte: 2051 bytes, the cut falls at
  // byte 3, inside nothing; shift by one so it falls inside the character.
  RelayWords multi;
  // The x is byte 0 and the euro sign bytes 1 to 3. A tail starting at byte 2 would open with two
  // stray continuation bytes, so it starts at byte 4 and holds 2046 bytes, two fewer than the
  // limit.
  std::string s = "x" + std::string("\xe2\x82\xac") + std::string(2046, 'b');  // 2050 bytes
  multi.push(s);
  // length - 2048 = 2 lands inside the euro sign: the whole character goes.
  EXPECT_EQ(multi.text(), std::string(2046, 'b'));
}

TEST(RelayWords, SplitCharacterBecomesReplacements) {
  RelayWords words;
  // The two bytes together would spell é, but each push is decoded by itself, so each half turns
  // into its own U+FFFD and the halves are never joined.
  words.push(std::string("\xc3"));
  words.push(std::string("\xa9 Permission denied\n"));
  EXPECT_EQ(words.text(), "\xef\xbf\xbd\xef\xbf\xbd Permission denied\n");
  auto fault = words.fault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->cls, 1);
  EXPECT_EQ(fault->line, "\xef\xbf\xbd\xef\xbf\xbd Permission denied");
  // The buffer only sees words, so the fault it builds carries no exit status.
  EXPECT_FALSE(fault->exit_code);
  // The buffer is left as it is: a later call sees it plus what came since.
  words.push(std::string("Connection refused"));
  // The text so far ended in a newline, so the new words are a line of their own and become the
  // last line. The class still comes from the whole buffer, where the earlier "Permission denied"
  // keeps it at 1.
  EXPECT_EQ(words.fault()->line, "Connection refused");
  EXPECT_EQ(words.fault()->cls, 1);
}

}  // namespace
}  // namespace merovane::core::wire
