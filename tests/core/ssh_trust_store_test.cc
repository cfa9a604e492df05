/*
 * Exercises the store of ssh host keys, from parsing text to several processes updating one
 * known_hosts file. Host names are normalized, then mapped to their keys in pins; comments, hashed
 * names and marked lines go to a separate kept list that is written back first. Lookups search
 * both, and a key found under a host can be copied to the worker's id, the name ssh is told to
 * look up. Dial's ensure_alias_pin does that copy against the file, with a fake ssh on PATH
 * supplying the resolved host name. The last test runs child processes that add pins while the
 * parent keeps reading the file.
 */
#include "core/wire/trust_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_body.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::core::wire {
namespace {

using merovane::testing::slurp;
using merovane::testing::TempDir;
using merovane::testing::write_text;

TEST(SshTrustStore, NormalizeTable) {
  // Everything up to the last "@" goes, then all trailing dots, and the rest is lower-cased:
  // "a@b@Host" gives "host".
  const std::pair<const char*, const char*> cases[] = {
      {"W1.LAN.", "w1.lan"}, {"alice@W1.lan..", "w1.lan"}, {"a@b@Host", "host"},
      {"w1", "w1"},          {"", ""},                     {"10.0.0.5", "10.0.0.5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in;
}

TEST(SshTrustStore, LoadAndSaveGoldens) {
  struct Case {
    const char* name;
    const char* file;
    const char* saved;
  };
  // A pin needs a host, a key type and a key, so "w1 ssh-ed25519" is dropped. A later line
  // replaces an earlier one only when host and type both match. Pins are written sorted by bytes,
  // which puts "b " before "b.lan" because a space sorts before a dot.
  const Case cases[] = {
      {"pin drops its comment and is normalized", "W1.LAN. ssh-ed25519 AAAAbody comment here\n",
       "w1.lan ssh-ed25519 AAAAbody\n"},
      {"kept lines come first, trimmed, in their order",
       "w2 ssh-ed25519 B2\n  # a comment  \n|1|hash= ssh-rsa X\n@cert-authority *.lan ssh-ed25519 CA\n"
       "w1 ssh-ed25519 B1\n",
       "# a comment\n|1|hash= ssh-rsa X\n@cert-authority *.lan ssh-ed25519 CA\n"
       "w1 ssh-ed25519 B1\nw2 ssh-ed25519 B2\n"},
      {"short lines and blank lines disappear", "w1 ssh-ed25519\n\n   \nw2 ssh-ed25519 B2\r\n",
       "w2 ssh-ed25519 B2\n"},
      {"the later line for a host wins", "w1 ssh-ed25519 OLD\nW1 ssh-ed25519 NEW\n",
       "w1 ssh-ed25519 NEW\n"},
      // ssh-keyscan writes one line per key type; ssh accepts the host by any of them.
      {"every key type of a host stays, the later line of a type winning",
       "w1 ssh-rsa R\nw1 ecdsa-sha2-nistp256 C\nw1 ssh-ed25519 OLD\nw1 ssh-ed25519 E\n",
       "w1 ecdsa-sha2-nistp256 C\nw1 ssh-ed25519 E\nw1 ssh-rsa R\n"},
      {"runs of white space separate fields", "w1\t ssh-ed25519   B1  \n", "w1 ssh-ed25519 B1\n"},
      {"pins sort bytewise", "b k 1\nB.lan k 2\na k 3\n", "a k 3\nb k 1\nb.lan k 2\n"},
      {"empty store", "", "\n"},
  };
  for (const auto& c : cases) {
    // The round trip stays in memory: parse builds the store and text gives what would be saved.
    EXPECT_EQ(TrustStore::parse(c.file).text(), c.saved) << c.name;
  }
}

TEST(SshTrustStore, LoadReadsTheHomeFileAndAnythingUnreadableIsEmpty) {
  TempDir t;
  auto dirs = merovane::testing::home_layout(t.path() / "home", t.path() / "run");
  EXPECT_TRUE(TrustStore::load(dirs).pins.empty());  // no home at all
  ASSERT_TRUE(TrustStore::parse("w1 ssh-ed25519 B1\n").save(dirs));  // creates the home
  EXPECT_EQ(slurp(dirs.home / "known_hosts"), "w1 ssh-ed25519 B1\n");
  EXPECT_TRUE(TrustStore::load(dirs).pinned("W1."));
  // The lone byte e9 is not valid UTF-8. It sits in a comment, yet the whole file is dropped,
  // including the good pin above it.
  write_text(dirs.home / "known_hosts", "w1 ssh-ed25519 B1\n# caf\xe9\n");
  EXPECT_TRUE(TrustStore::load(dirs).pins.empty());  // not UTF-8
  std::filesystem::remove(dirs.home / "known_hosts");
  std::filesystem::create_directory(dirs.home / "known_hosts");
  EXPECT_TRUE(TrustStore::load(dirs).pins.empty());
  // Loading gives an empty store both for a missing file and for an unreadable one, so only a
  // failed save reveals this case.
  EXPECT_FALSE(TrustStore().save(dirs).has_value());  // a directory in the file's place
}

TEST(SshTrustStore, Pinned) {
  auto store = TrustStore::parse("w1.lan ssh-ed25519 B1\n");
  EXPECT_TRUE(store.pinned("alice@W1.lan.."));
  // A short name doesn't match a longer one: the pin is for w1.lan, and w1 is a different host.
  EXPECT_FALSE(store.pinned("w1"));
}

using Keys = std::vector<std::string>;

TEST(SshTrustStore, RepinUnderId) {
  auto store = TrustStore::parse("w1.lan ssh-ed25519 B1\nw9 ssh-ed25519 OLD\n");
  // Candidates are tried in order. "nope" has no keys, so those of w1.lan are copied over the old
  // key of w9 and returned without a host name. The pin of w1.lan itself stays.
  EXPECT_EQ(store.repin_under_id("W9", {"nope", "alice@W1.LAN."}), Keys{"ssh-ed25519 B1"});
  EXPECT_EQ(store.pins.at("w9"), Keys{"ssh-ed25519 B1"});
  EXPECT_EQ(store.pins.at("w1.lan"), Keys{"ssh-ed25519 B1"});
  EXPECT_EQ(store.repin_under_id("w3", {"nope"}), Keys{});
  // When no candidate has a key the id must not appear in pins at all, not even with an empty
  // list.
  EXPECT_EQ(store.pins.count("w3"), 0u);
  TrustStore empty;
  EXPECT_EQ(empty.repin_under_id("w1", {"w1"}), Keys{});
}

TEST(SshTrustStore, RepinUnderIdCopiesEveryKeyOfTheHost) {
  auto store = TrustStore::parse(
      "w1.lan ssh-rsa R\nw1.lan ecdsa-sha2-nistp256 C\nw1.lan ssh-ed25519 E\nw1 ssh-rsa OLD\n");
  const Keys all{"ssh-rsa R", "ecdsa-sha2-nistp256 C", "ssh-ed25519 E"};
  // The result keeps the order of the file, while text below sorts the same keys by type. The old
  // rsa key of w1 is gone, since the id's keys are replaced as a whole.
  EXPECT_EQ(store.repin_under_id("w1", {"w1.lan"}), all);
  EXPECT_EQ(store.text(),
            "w1 ecdsa-sha2-nistp256 C\nw1 ssh-ed25519 E\nw1 ssh-rsa R\n"
            "w1.lan ecdsa-sha2-nistp256 C\nw1.lan ssh-ed25519 E\nw1.lan ssh-rsa R\n");
}

TEST(SshTrustStore, HashedHostFields) {
  // "|1|", a base64 salt, "|" and the base64 HMAC-SHA1 of the name keyed by the salt: here the
  // salt is the bytes 0 to 19 and the name w1.
  const std::string salt = "AAECAwQFBgcICQoLDA0ODxAREhM=";
  const std::string w1 = "zS2cva6Pcsz7UcQoDLS74j02Zho=";
  struct Case {
    std::string field;
    const char* name;
    bool match;
  };
  // The name is hashed exactly as given, so callers normalize it first. The cut hash is still
  // valid base64, but its 24 characters decode to 18 bytes where an HMAC-SHA1 has 20.
  const Case cases[] = {
      {"|1|" + salt + "|" + w1, "w1", true},
      {"|1|" + salt + "|" + w1, "w2", false},
      {"|1|" + salt + "|" + w1, "W1", false},  // names are normalized before they are hashed
      {"|2|" + salt + "|" + w1, "w1", false},
      {"|1|" + salt + "|" + w1.substr(0, 24), "w1", false},
      {"|1|not base64!|" + w1, "w1", false},
      {"|1|" + salt, "w1", false},
      {"|1||", "w1", false},
      {"w1", "w1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hashed_host_matches(c.field, c.name), c.match) << c.field;
}

// ssh-keygen -H, the OpenSSH tool, hashes the host names of a file: every hashed name is still
// found, with every key it has, and copied to the worker's id in the clear.
TEST(SshTrustStore, HashedPinsAreFound) {
  TempDir t;
  const auto kh = t.path() / "known_hosts";
  std::string keys[2];
  const char* types[] = {"ed25519", "ecdsa"};
  for (int i = 0; i < 2; ++i) {
    const auto key = t.path() / types[i];
    ASSERT_EQ(merovane::testing::run_shell("ssh-keygen -q -t " + std::string(types[i]) +
                                           " -N '' -C c -f " + key.string()),
              0);
    // The .pub file holds type, key and comment. Only the first two are kept, the form in which
    // the store returns keys.
    std::istringstream in(slurp(key.string() + ".pub"));
    std::string type, body;
    in >> type >> body;
    keys[i] = type + " " + body;
  }
  // The host w1.lan has two keys, so a lookup that stops at the first matching line would fail
  // below.
  write_text(kh, "w1.lan " + keys[0] + "\nw1.lan " + keys[1] + "\n[127.0.0.1]:2222 " + keys[0] +
                     "\nother " + keys[1] + "\n");
  ASSERT_EQ(merovane::testing::run_shell("ssh-keygen -q -H -f " + kh.string() + " >/dev/null 2>&1"),
            0);
  const std::string hashed = slurp(kh);
  // Confirms that the names really were hashed, since otherwise the lookups below would only test
  // clear ones.
  ASSERT_EQ(hashed.find("w1.lan"), std::string::npos) << hashed;

  auto store = TrustStore::parse(hashed);
  // Hashed lines can't be indexed by name, so pins stays empty and a lookup has to hash the wanted
  // name with each line's salt.
  EXPECT_TRUE(store.pins.empty());
  EXPECT_TRUE(store.pinned("alice@W1.lan."));
  EXPECT_TRUE(store.pinned("[127.0.0.1]:2222"));
  // The port is part of the hashed name, so the bare address doesn't match the entry for port
  // 2222.
  EXPECT_FALSE(store.pinned("127.0.0.1"));
  EXPECT_FALSE(store.pinned("w1"));
  EXPECT_EQ(store.keys_of("w1.lan"), (Keys{keys[0], keys[1]}));
  EXPECT_EQ(store.keys_of("other"), Keys{keys[1]});

  EXPECT_EQ(store.repin_under_id("w1", {"nope", "w1.lan"}), (Keys{keys[0], keys[1]}));
  // The hashed lines stay as they were, the id's keys follow in the clear.
  std::vector<std::string> sorted = {"w1 " + keys[0], "w1 " + keys[1]};
  // The keys were made with ed25519 first, but the store writes its pins sorted, so the expected
  // lines are sorted too.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(store.text(), hashed + sorted[0] + "\n" + sorted[1] + "\n");
}

// A fake "ssh" first on PATH whose "-G" prints the given hostname line.
class FakeSshG {
 public:
  explicit FakeSshG(const std::string& hostname_line) {
    auto bin = dir_.path() / "ssh";
    // The script prints two lines only when its first argument is -G, but logs the arguments of
    // every call. The hostname line is pasted between single quotes and so must not contain one.
    write_text(bin, "#!/bin/sh\n[ \"$1\" = -G ] && printf '%s\\n' 'user root' '" + hostname_line +
                        "'\necho \"$@\" >> " + (dir_.path() / "calls").string() + "\nexit 0\n");
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    // The value is copied into a string before setenv runs, because changing the variable may
    // invalidate the pointer from getenv.
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is restored here. The destructor body runs before
  // dir_ is destroyed, and PATH stops naming the directory first.
  ~FakeSshG() { ::setenv("PATH", old_path_.c_str(), 1); }
  std::string calls() const { return slurp(dir_.path() / "calls"); }

 private:
  TempDir dir_;
  std::string old_path_;
};

TEST(SshTrustStore, EnsureAliasPinCopiesTheHostsPinOnce) {
  FakeSshG ssh("hostname w1.lan");
  TempDir t;
  auto dirs = merovane::testing::home_layout(t.path(), t.path() / "run");
  write_text(t.path() / "known_hosts", "w1.lan ssh-ed25519 B1\n");
  Dial dial{"alice@w1.lan", "w1", std::nullopt, std::nullopt};
  dial.ensure_alias_pin(dirs);
  EXPECT_EQ(slurp(t.path() / "known_hosts"), "w1 ssh-ed25519 B1\nw1.lan ssh-ed25519 B1\n");
  auto before = std::filesystem::last_write_time(t.path() / "known_hosts");
  // With the lock file removed, its return would show that the second call took the writing path,
  // even if the file's time stamp were too coarse to tell.
  std::filesystem::remove(t.path() / "known_hosts.lock");
  dial.ensure_alias_pin(dirs);  // pinned already: nothing written, not even the lock file
  EXPECT_EQ(std::filesystem::last_write_time(t.path() / "known_hosts"), before);
  EXPECT_FALSE(std::filesystem::exists(t.path() / "known_hosts.lock"));
}

TEST(SshTrustStore, EnsureAliasPinUsesTheResolvedName) {
  FakeSshG ssh("hostname build-7.example.net");
  TempDir t;
  auto dirs = merovane::testing::home_layout(t.path(), t.path() / "run");
  write_text(t.path() / "known_hosts", "build-7.example.net ssh-ed25519 B7\n");
  // Neither the host text nor the id has a pin. The key is found only through the name that the
  // fake ssh resolves b7 to.
  Dial{"b7", "b7", std::nullopt, std::nullopt}.ensure_alias_pin(dirs);
  EXPECT_EQ(slurp(t.path() / "known_hosts"),
            "b7 ssh-ed25519 B7\nbuild-7.example.net ssh-ed25519 B7\n");
  EXPECT_NE(ssh.calls().find("-G -- b7"), std::string::npos) << ssh.calls();
}

TEST(SshTrustStore, EnsureAliasPinNeverInventsAKey) {
  FakeSshG ssh("hostname w5");
  TempDir t;
  auto dirs = merovane::testing::home_layout(t.path(), t.path() / "run");
  write_text(t.path() / "known_hosts", "other ssh-ed25519 B\n");
  Dial{"w5", "w5", std::nullopt, std::nullopt}.ensure_alias_pin(dirs);
  // No name known for w5 has a key, so the file must stay exactly as it was.
  EXPECT_EQ(slurp(t.path() / "known_hosts"), "other ssh-ed25519 B\n");
}

// Many updaters at once, threads and processes, each adding its own pin: none is lost and no
// reader ever sees a partial file.
constexpr int kTrustProcs = 4, kTrustThreads = 4, kTrustEach = 10;

MEROVANE_CHILD_BODY(trust_store_updater) {
  const std::filesystem::path root = args.at(0);
  const std::string p = args.at(1);
  auto dirs = merovane::testing::home_layout(root, root / "run");
  std::vector<std::thread> threads;
  for (int th = 0; th < kTrustThreads; ++th) {
    // The thread number is captured by value because the loop goes on changing it. The other
    // captures are references, which stay valid until the joins below.
    threads.emplace_back([&, th] {
      for (int i = 0; i < kTrustEach; ++i) {
        // Process, thread and round make each name unique, such as "h1-2-3", so a lost update
        // shows up as a missing pin in the parent's count.
        std::string host = "h" + p + "-" + std::to_string(th) + "-" + std::to_string(i);
        (void)TrustStore::update(dirs, [&](TrustStore& s) {
          s.pin(host, "ssh-ed25519 K");
          return true;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  return 0;
}

TEST(SshTrustStore, ConcurrentUpdatesLoseNoPin) {
  TempDir t;
  auto dirs = merovane::testing::home_layout(t.path(), t.path() / "run");
  // This first line gives the reader a fixed beginning to look for in every snapshot of the file.
  ASSERT_TRUE(TrustStore::parse("# keep me\n").save(dirs));
  std::vector<core::sys::Child> kids;
  for (int p = 0; p < kTrustProcs; ++p) {
    auto kid = merovane::testing::start_child_body("trust_store_updater",
                                                   {t.path().string(), std::to_string(p)});
    ASSERT_TRUE(kid.has_value());
    kids.push_back(std::move(*kid));
  }
  bool torn = false;
  for (;;) {
    auto text = slurp(t.path() / "known_hosts");
    // A complete file starts with the comment and ends with a newline. An empty read already fails
    // the first test, so back is not called on an empty string.
    if (text.rfind("# keep me\n", 0) != 0 || text.back() != '\n') torn = true;
    bool running = false;
    // All children are polled in each round, and an error from try_wait counts as still running.
    // The exit codes are collected after the loop by wait_child.
    for (auto& k : kids) {
      auto ended = k.try_wait(core::sys::Reap::later);
      running |= !ended || !*ended;
    }
    if (!running) break;
  }
  for (auto& k : kids) EXPECT_EQ(core::sys::wait_child(k).value_or(-1), 0);
  EXPECT_FALSE(torn);
  auto store = TrustStore::load(dirs);
  // Four processes with four threads adding ten pins each make 160 different hosts.
  EXPECT_EQ(store.pins.size(), static_cast<size_t>(kTrustProcs * kTrustThreads * kTrustEach));
  EXPECT_EQ(store.kept, std::vector<std::string>{"# keep me"});
}

}  // namespace
}  // namespace merovane::core::wire
