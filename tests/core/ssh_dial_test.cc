/*
 * Checks how a host text or a roster row becomes an ssh command line. A Dial is built from either
 * source, its four fields form a key, and the hash of that key names the control socket through
 * which dials share one ssh master. Option lists, the jump host's ProxyCommand and the final
 * arguments are compared word for word, so a change of order or quoting fails here. The other
 * tests cover refused hosts, shell quoting and the reading of ssh's own output. Only the ride-only
 * test touches the process environment, and it leaves its variable unset.
 */
#include "core/wire/dial.h"

#include "core/config/workers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace merovane::core::wire {
namespace {

// The known_hosts and identity paths expected below come from the first directory, the control
// sockets from the last.
const paths::Paths kDirs{"/h", "/h/state", "/h/logs", "/h/run"};

Dial plain() { return Dial{"w1.lan", "w1", std::nullopt, std::nullopt}; }

TEST(SshDialSocket, NamesAreCmAndTwelveLowercaseHexDigits) {
  const std::regex shape("cm-[0-9a-f]{12}");
  // An empty, a very long and a non-ASCII key all give fifteen characters, which keeps the path
  // within the small fixed limit of a Unix socket address.
  for (const std::string& key : std::vector<std::string>{"", "w1.lan|||w1", std::string(5000, 'x'), "ünï|còdé"}) {
    auto name = socket_for("/r", key).filename().string();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_EQ(socket_for("/r", key).parent_path(), "/r");
  }
  // SHA-256("abc") begins with ba7816bf8f01; no trailing newline is hashed.
  EXPECT_EQ(socket_for("/r", "abc").filename(), "cm-ba7816bf8f01");
  EXPECT_NE(socket_for("/r", "abc"), socket_for("/r", "abc\n"));
}

TEST(SshDialSocket, KeyAndSharing) {
  EXPECT_EQ(plain().socket_key(), "w1.lan|||w1");
  Dial full{"u@w1.lan", "w1", "gate", 2222};
  // The key's order is host, port, jump, id. Unset fields stay as empty text between the bars,
  // hence the three bars in a row above.
  EXPECT_EQ(full.socket_key(), "u@w1.lan|2222|gate|w1");

  Dial jump = plain();
  jump.proxy_jump = "gate";
  Dial ported = plain();
  // Port 22 is ssh's default, yet a dial that names it gets a different socket from one that
  // leaves the port unset.
  ported.port = 22;
  std::set<std::filesystem::path> sockets = {plain().control_socket(kDirs),
                                             jump.control_socket(kDirs),
                                             ported.control_socket(kDirs)};
  EXPECT_EQ(sockets.size(), 3u);
  EXPECT_EQ(plain().control_socket(kDirs).parent_path(), "/h/run");
  // A direct dial to w1 and a roster row with host w1, id w1 share one master.
  config::WorkerEntry row;
  row.id = "w1";
  row.host = "w1";
  EXPECT_EQ(Dial::direct("w1").control_socket(kDirs), Dial::to_worker(row)->control_socket(kDirs));
}

TEST(SshDialBuild, FromRosterRowsAndHostTexts) {
  config::WorkerEntry row;
  row.id = "w1";
  // A row with an id but no host yields no dial, so callers must test the result before using it.
  EXPECT_EQ(Dial::to_worker(row), std::nullopt);
  row.host = "alice@W1.lan";
  row.proxy_jump = "gate";
  row.port = 2222;
  EXPECT_EQ(Dial::to_worker(row), (Dial{"alice@W1.lan", "w1", "gate", 2222}));
  // The host text is kept as typed, while the id loses the user and the ".Local" ending and is
  // lower-cased.
  EXPECT_EQ(Dial::direct("alice@Build-Box.Local"),
            (Dial{"alice@Build-Box.Local", "build-box", std::nullopt, std::nullopt}));
  EXPECT_EQ(Dial::direct("[FE80::1]").id, "fe80::1");
}

TEST(SshDialOptions, ListsInOrder) {
  const std::string sock = plain().control_socket(kDirs).string();
  // HostKeyAlias makes ssh look up the host key under the worker's id instead of its address, so
  // known_hosts needs a line for that id.
  const std::vector<std::string> head = {
      "UserKnownHostsFile=/h/known_hosts", "HostKeyAlias=w1", "IdentityFile=/h/id_ed25519",
      "ConnectTimeout=6",                  "IdentitiesOnly=yes", "StrictHostKeyChecking=yes",
      "BatchMode=yes",                     "ServerAliveInterval=15"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(plain().opts_as(kDirs, false),
            with({"ControlMaster=auto", "ControlPath=" + sock, "ControlPersist=90s"}));
  EXPECT_EQ(plain().opts_as(kDirs, false).size(), 11u);
  // With true the dial may use a master but not become one: ControlMaster is "no" and
  // ControlPersist is gone, so eight shared options plus two make ten.
  EXPECT_EQ(plain().opts_as(kDirs, true), with({"ControlMaster=no", "ControlPath=" + sock}));
  EXPECT_EQ(plain().opts_as(kDirs, true).size(), 10u);

  Dial ported = plain();
  ported.port = 2222;
  ported.proxy_jump = "gate";
  auto opts = ported.opts_as(kDirs, false);
  ASSERT_EQ(opts.size(), 13u);
  // Index 10 is the last of the eleven base options. Port and ProxyCommand come after it, in that
  // order.
  EXPECT_EQ(opts[10], "ControlPersist=90s");
  EXPECT_EQ(opts[11], "Port=2222");
  EXPECT_EQ(opts[12].rfind("ProxyCommand=", 0), 0u);
}

TEST(SshDialOptions, ProxyCommandGolden) {
  Dial d = plain();
  d.proxy_jump = "gate";
  // The jump's socket is keyed by the jump host alone, with neither the worker's host nor its id
  // in the key.
  const std::string jump_sock = socket_for("/h/run", "jump|gate").string();
  // ssh hands ProxyCommand to a shell, so each value is single-quoted. HostKeyAlias is left out
  // because w1 names the target, not the gate. The outer ssh fills in %h and %p, and the brackets
  // keep an IPv6 address apart from its port.
  EXPECT_EQ(d.opts_as(kDirs, false).back(),
            "ProxyCommand=ssh -o 'UserKnownHostsFile=/h/known_hosts' -o "
            "'IdentityFile=/h/id_ed25519' -o 'ConnectTimeout=6' -o 'IdentitiesOnly=yes' -o "
            "'StrictHostKeyChecking=yes' -o 'BatchMode=yes' -o 'ControlMaster=auto' -o "
            "'ControlPath=" + jump_sock + "' -o 'ControlPersist=90s' -W '[%h]:%p' -- 'gate'");
  EXPECT_EQ(d.opts_as(kDirs, true).back(),
            "ProxyCommand=ssh -o 'UserKnownHostsFile=/h/known_hosts' -o "
            "'IdentityFile=/h/id_ed25519' -o 'ConnectTimeout=6' -o 'IdentitiesOnly=yes' -o "
            "'StrictHostKeyChecking=yes' -o 'BatchMode=yes' -o 'ControlMaster=no' -o "
            "'ControlPath=" + jump_sock + "' -W '[%h]:%p' -- 'gate'");
  // Inside single quotes a quote can't be escaped, so the word is closed, an escaped quote added
  // and the word reopened.
  d.proxy_jump = "o'hara";
  auto last = d.opts_as(kDirs, false).back();
  EXPECT_TRUE(last.ends_with(" -W '[%h]:%p' -- 'o'\\''hara'")) << last;
}

TEST(SshDialOptions, MasterOptsFollowRideOnly) {
  ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
  EXPECT_FALSE(ride_only());
  EXPECT_EQ(plain().master_opts(kDirs), plain().opts_as(kDirs, false));
  ::setenv("MEROVANE_SSH_RIDE_ONLY", "", 1);
  // A variable that is set but empty counts as off, the same as an unset one.
  EXPECT_FALSE(ride_only());
  ::setenv("MEROVANE_SSH_RIDE_ONLY", "1", 1);
  EXPECT_TRUE(ride_only());
  EXPECT_EQ(plain().master_opts(kDirs), plain().opts_as(kDirs, true));
  ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
}

TEST(SshDialCommand, DestinationFollowsDoubleDash) {
  const std::vector<std::string> want = {"ssh", "-o", "A=1", "-o", "B=2", "--", "w1.lan"};
  EXPECT_EQ(plain().ssh_command({"A=1", "B=2"}), want);
}

TEST(SshDialSafety, HostsThatCouldBeOptionsOrSeveralWordsAreRefused) {
  struct Case {
    Dial dial;
    bool refused;
  };
  // Host, jump and id are each checked. ssh would read a leading dash as an option, and white
  // space could split one word into several. A user name, and a port in the jump text, are
  // accepted.
  const Case cases[] = {
      {{"w1.lan", "w1", std::nullopt, std::nullopt}, false},
      {{"alice@w1.lan", "w1", "bob@gate:2200", 22}, false},
      {{"-oProxyCommand=touch /tmp/x", "w1", std::nullopt, std::nullopt}, true},
      {{"w1 -oProxyCommand=x", "w1", std::nullopt, std::nullopt}, true},
      {{"w1\tx", "w1", std::nullopt, std::nullopt}, true},
      {{"w1\nx", "w1", std::nullopt, std::nullopt}, true},
      {{"w1\x7f", "w1", std::nullopt, std::nullopt}, true},
      {{"w1.lan", "w1", "-J evil", std::nullopt}, true},
      {{"w1.lan", "w1", "gate x", std::nullopt}, true},
      {{"w1.lan", "w 1", std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dial.refusal().has_value(), c.refused) << c.dial.host;
  }
  // This host breaks both rules. The leading dash is the one reported, and the newline is escaped
  // so the message stays on one line.
  auto why = Dial{"-x\ny", "w1", std::nullopt, std::nullopt}.refusal();
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "refused ssh host \"-x\\ny\": it begins with \"-\"");
  Dial spaced{"a b", "w1", std::nullopt, std::nullopt};
  EXPECT_EQ(spaced.refusal().value_or(""),
            "refused ssh host \"a b\": it holds white space or control characters");
}

TEST(SshDialSafety, RemoteProgramIsAPlainPathOrSingleQuoted) {
  // A leading tilde has to stay unquoted, because the remote shell expands it only then. Empty
  // text becomes a quoted empty word instead of vanishing from the command.
  const std::pair<std::string, std::string> cases[] = {
      {"merovaned", "merovaned"},
      {"/opt/merovane/bin/merovaned", "/opt/merovane/bin/merovaned"},
      {"~/.local/bin/merovaned-1.2+x", "~/.local/bin/merovaned-1.2+x"},
      {"$(touch /tmp/pwned)", "'$(touch /tmp/pwned)'"},
      {"/bin/merovaned; rm -rf ~", "'/bin/merovaned; rm -rf ~'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"\"/opt/x\"", "'\"/opt/x\"'"},
      {"-x", "'-x'"},
      {"", "''"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remote_program_word(in), out) << in;
  EXPECT_EQ(shell_quote("o'hara"), "'o'\\''hara'");
}

TEST(SshDialHosts, IsLanHost) {
  // User and port are ignored. An address needs exactly four parts of 0 to 255 in 10.x, 172.16 to
  // 172.31 or 192.168; a leading plus is tolerated, and ".local" is matched in lower case only.
  const std::pair<const char*, bool> cases[] = {
      {"alice@10.1.2.3:2222", true}, {"pi.local", true},   {"172.31.255.255", true},
      {"+10.0.0.1", true},           {"192.168.1.20", true}, {"172.16.0.1", true},
      {"PI.LOCAL", false},           {"172.15.0.1", false}, {"192.168.1", false},
      {"10.0.0.256", false},         {"10.0.0.1.5", false}, {"[fe80::1]", false},
      {"w1.lan", false},             {"8.8.8.8", false},    {"10..0.1", false},
      {"", false},                   {"10.0.0.-1", false},  {"192.169.0.1", false},
  };
  for (const auto& [host, lan] : cases) EXPECT_EQ(is_lan_host(host), lan) << host;
}

TEST(SshDialHosts, ReadsAsNoRoute) {
  // The phrase is found anywhere in the text and in any case. A refused connection doesn't count,
  // since something at that address answered.
  EXPECT_TRUE(reads_as_no_route("ssh: connect to host 10.0.0.9 port 22: No route to host"));
  EXPECT_TRUE(reads_as_no_route("ssh: connect to host x port 22: HOST IS DOWN\n"));
  EXPECT_TRUE(reads_as_no_route("Host is down"));
  EXPECT_FALSE(reads_as_no_route("ssh: connect to host x port 22: Connection refused"));
}

TEST(SshDialHosts, HostnameFromSshG) {
  EXPECT_EQ(hostname_from_ssh_g("user root\nhostname w1.lan\nport 22\n", "w1"), "w1.lan");
  EXPECT_EQ(hostname_from_ssh_g("hostname w1\n", "w1"), std::nullopt);
  // A name is returned only when it differs from the one asked for, and a difference in case is
  // enough.
  EXPECT_EQ(hostname_from_ssh_g("hostname W1\n", "w1"), "W1");
  EXPECT_EQ(hostname_from_ssh_g("user root\nport 22\n", "w1"), std::nullopt);
  // The first hostname line decides even when its value is blank; the second one is not tried.
  EXPECT_EQ(hostname_from_ssh_g("hostname  \nhostname x\n", "w1"), std::nullopt);
  EXPECT_EQ(hostname_from_ssh_g("xhostname a\nhostname b\n", "w1"), "b");
}

}  // namespace
}  // namespace merovane::core::wire
