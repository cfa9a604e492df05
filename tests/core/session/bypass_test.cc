/*
 * Covers the search for build tools that an agent started without going through the shims.
 * parse_ps() turns ps text into rows, and list_processes() reads such rows from a /proc tree.
 * bypass_candidates() takes the rows, recognises a tool by the first word of its command line and
 * climbs the parent links to look for an agent. A row holds the command line as joined text and,
 * where known, as exact words, which take precedence.
 */
#include "core/session/bypass.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/session/proc_listing.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::session {

// Readable rows in failure messages.
void PrintTo(const ProcRow& r, std::ostream* os) {
  *os << r.pid << "/" << r.ppid << " comm=[" << r.comm << "] args=[" << r.args
      << "] words=" << r.argv.size();
}

namespace {

// Leaves argv empty, so the words have to be recovered by splitting args at blanks.
ProcRow row(std::uint32_t pid, std::uint32_t ppid, std::string comm, std::string args) {
  return ProcRow{pid, ppid, std::move(comm), std::move(args), {}};
}

TEST(ParsePs, RowsAndSkippedLines) {
  // Six of the eleven lines yield rows. A plus sign is accepted, blanks and tabs between words
  // shrink to one space, and a missing command line gives empty args. Lines without a name or with
  // an unusable number are dropped: 4294967296 no longer fits 32 bits, 4294967295 still does.
  const std::string text =
      "    1     0 launchd /sbin/launchd\n"
      "  +42  +1 /usr/bin/claude claude --resume\n"
      "4242 42 cargo   cargo  build\t--release\n"
      "7 1 zsh\n"
      "8 1\n"
      "x 1 sh sh\n"
      "9 -1 sh sh\n"
      "4294967296 1 sh sh\n"
      "10 4294967295 sh sh\n"
      "\n"
      "11 1 tmux: server tmux new";
  const std::vector<ProcRow> expected = {
      row(1, 0, "launchd", "/sbin/launchd"),
      row(42, 1, "/usr/bin/claude", "claude --resume"),
      row(4242, 42, "cargo", "cargo build --release"),
      row(7, 1, "zsh", ""),
      row(10, 4294967295u, "sh", "sh"),
      // The space in the name shifts the words: why the Linux listing reads /proc instead.
      row(11, 1, "tmux:", "server tmux new"),
  };
  EXPECT_EQ(parse_ps(text), expected);
}

const std::vector<std::string> kTools = {"cargo", "make", "rustup"};
constexpr std::string_view kShims = "/Users/me/.merovane/shims/";

std::vector<Bypass> candidates(const std::vector<ProcRow>& rows,
                               const std::vector<std::string>& tools = kTools) {
  return bypass_candidates(rows, kShims, tools);
}

TEST(BypassCandidates, AgentsToolsAndShims) {
  const std::vector<ProcRow> base = {
      row(1, 0, "launchd", "/sbin/launchd"),
      row(40, 1, "login", "login"),
      row(41, 40, "zsh", "-zsh"),
      row(42, 41, "claude", "claude"),
      row(43, 41, "/opt/bin/codex", "codex exec"),
      row(44, 41, "codex-helper", "codex-helper"),
  };
  struct Case {
    std::string name;
    ProcRow tool;
    std::optional<Bypass> expected;
  };
  // A Bypass lists tool, agent, subcommand and pid. A toolchain word such as +nightly is skipped
  // in the search for the subcommand, and -j8 is an option, so make has none. A first word or a
  // comm under the shims rules the process out.
  const Case cases[] = {
      {"cargo build under claude", row(4242, 42, "cargo", "/Users/me/.cargo/bin/cargo build --release"),
       Bypass{"cargo", "claude", "build", 4242}},
      {"a toolchain word first", row(50, 42, "cargo", "cargo +nightly test"),
       Bypass{"cargo", "claude", "test", 50}},
      {"no subcommand", row(51, 42, "make", "make -j8"), Bypass{"make", "claude", std::nullopt, 51}},
      {"codex by its path", row(52, 43, "rustup", "rustup update"),
       Bypass{"rustup", "codex", "update", 52}},
      {"codex-helper is no agent", row(53, 44, "cargo", "cargo build"), std::nullopt},
      {"from the shims", row(54, 42, "cargo", "/Users/me/.merovane/shims/cargo build"), std::nullopt},
      {"relative first word, comm in the shims",
       row(55, 42, "/Users/me/.merovane/shims/cargo", "cargo build"), std::nullopt},
      {"a plain shell's tool", row(56, 41, "cargo", "cargo build"), std::nullopt},
      {"not a tool", row(57, 42, "cargo-watch", "cargo-watch -x test"), std::nullopt},
      {"no words", row(58, 42, "cargo", ""), std::nullopt},
      {"parent missing from the listing", row(59, 999, "cargo", "cargo build"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = base;
    rows.push_back(c.tool);
    auto found = candidates(rows);
    if (!c.expected) {
      EXPECT_TRUE(found.empty()) << c.name;
    } else {
      EXPECT_EQ(found, std::vector<Bypass>{*c.expected}) << c.name;
    }
  }
  EXPECT_TRUE(candidates({row(42, 1, "claude", "claude"), row(50, 42, "cargo", "cargo b")}, {})
                  .empty());
}

TEST(BypassCandidates, AncestorWalkStopsAfterSixteen) {
  // claude, then a chain of shells, then the tool: found with 16 ancestors looked at, not 17.
  for (std::uint32_t shells : {15u, 16u}) {
    std::vector<ProcRow> rows = {row(100, 1, "claude", "claude")};
    std::uint32_t parent = 100;
    // Each shell is the child of the one before. Pids 200 to 215 stay clear of 100 and 999, since
    // a repeated pid would replace an ancestor and change the chain.
    for (std::uint32_t i = 0; i < shells; ++i) {
      rows.push_back(row(200 + i, parent, "sh", "sh"));
      parent = 200 + i;
    }
    rows.push_back(row(999, parent, "cargo", "cargo build"));
    EXPECT_EQ(candidates(rows).size(), shells == 15 ? 1u : 0u) << shells;
  }
  // A process that is its own parent ends the walk.
  EXPECT_TRUE(candidates({row(5, 5, "sh", "sh"), row(6, 5, "cargo", "cargo build")}).empty());
  // A pid listed twice: the later row wins for the ancestors.
  EXPECT_EQ(candidates({row(5, 1, "sh", "sh"), row(5, 1, "claude", "claude"),
                        row(6, 5, "cargo", "cargo build")})
                .size(),
            1u);
}

TEST(BypassCandidates, ExactWordsKeepAPathWithSpacesWhole) {
  ProcRow tool = row(60, 42, "cargo", "/Users/me/My Tools/cargo build");
  // comm is cargo in both listings, so the first word decides. Split at blanks it is /Users/me/My,
  // whose last part is no tool; taken whole from argv it ends in cargo.
  const std::vector<ProcRow> split_rows = {row(42, 1, "claude", "claude"), tool};
  EXPECT_TRUE(candidates(split_rows).empty());
  tool.argv = {"/Users/me/My Tools/cargo", "build"};
  const std::vector<ProcRow> exact_rows = {row(42, 1, "claude", "claude"), tool};
  EXPECT_EQ(candidates(exact_rows), (std::vector<Bypass>{{"cargo", "claude", "build", 60}}));
}

TEST(ProcListing, ReadsStatAndCmdlineOfAFakeProc) {
  testing::TempDir proc;
  proc.write("1/stat", "1 (init) S 0 1 1 0 -1\n");
  // The words are separated by NULs, so the length is passed; a plain literal would stop at the
  // first one.
  proc.write("1/cmdline", std::string("/sbin/init\0", 11));
  // The name holds parentheses of its own, so it ends at the last one in the line.
  proc.write("77/stat", "77 (tmux: server (x)) S 1 77 77 0 -1\n");
  proc.write("77/cmdline", std::string("tmux\0new\0-s\0my work\0", 20));
  proc.write("78/stat", "78 (kworker/0:1) I 2 0 0 0 -1\n");
  proc.write("78/cmdline", "");
  proc.write("79/stat", "garbage");
  // Bytes that are not valid UTF-8 turn into U+FFFD, and the cut-off pair in the command line
  // becomes a single one. The literals are split because d would otherwise be read as a hex digit.
  proc.write("81/stat", "81 (b\xff" "d) S 1 81 81 0 -1\n");
  proc.write("81/cmdline", std::string("cargo\0b\xe2\x82" "d\0", 11));
  // Only numeric names are processes; otherwise pid 1 would be listed twice.
  proc.write("self/stat", "1 (init) S 0 1 1 0 -1\n");
  proc.mkdir("80");  // ended between the listing and the reads
  auto rows = list_processes(proc.path());
  ASSERT_TRUE(rows) << rows.error();
  std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  // "my work" stays one word in argv, while args no longer shows where it begins. 79, which cannot
  // be parsed, and 80, which has no files, are left out without failing the listing.
  const std::vector<ProcRow> expected = {
      {1, 0, "init", "/sbin/init", {"/sbin/init"}},
      {77, 1, "tmux: server (x)", "tmux new -s my work", {"tmux", "new", "-s", "my work"}},
      {78, 2, "kworker/0:1", "", {}},
      {81, 1, "b\xef\xbf\xbd" "d", "cargo b\xef\xbf\xbd" "d", {"cargo", "b\xef\xbf\xbd" "d"}},
  };
  EXPECT_EQ(*rows, expected);
  EXPECT_FALSE(list_processes(proc.path() / "missing"));
}

TEST(ProcListing, FindsThisProcessInTheRealProc) {
  auto rows = list_processes();
  ASSERT_TRUE(rows) << rows.error();
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(rows->begin(), rows->end(), [&](auto& r) { return r.pid == self; });
  ASSERT_NE(it, rows->end());
  EXPECT_EQ(it->ppid, static_cast<std::uint32_t>(::getppid()));
  // Holds only while the test binary is named core_tests; its ten characters fit the 15 that Linux
  // keeps of a process name.
  EXPECT_EQ(it->comm, "core_tests");
  ASSERT_FALSE(it->argv.empty());
  EXPECT_TRUE(it->argv.front().ends_with("core_tests"));
}

}  // namespace
}  // namespace merovane::core::session
