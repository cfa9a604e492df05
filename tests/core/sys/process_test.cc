/*
 * Starts real helper programs through launch, mostly sh, and checks what the new process sees: its
 * streams, working directory, open descriptors, signal state, process group and terminal. A
 * typical case fills LaunchOptions, takes the parent's pipe ends from the child, reads the output
 * to its end and then waits for the status. Waiting comes in two strengths, one that only looks at
 * the status and one that also reaps, and several cases pin what the handle may still do after
 * each. Failed starts, the program search and the packing of wait statuses are checked from tables
 * or single calls.
 */
#include "core/sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/sys/process_wait.h"
#include "tests/support/process.h"

namespace merovane::core::sys {
namespace {

namespace fs = std::filesystem;

using merovane::testing::read_all;

/// Runs `script` under sh with its output on a pipe; what it printed and its wait status.
std::pair<std::string, int> run_sh(const std::string& script, LaunchOptions options = {}) {
  // The script and the output pipe replace whatever the caller put in these two options; the other
  // options go through as given.
  options.argv = {"sh", "-c", script};
  options.out = Stdio::pipe();
  auto child = launch(options);
  EXPECT_TRUE(child.has_value()) << child.error().text();
  // EXPECT_TRUE records the failure but does not leave the function, so this return keeps the code
  // below from using a child that was never started.
  if (!child) return {"", -1};
  UniqueFd out = child->take_stdout();
  // Reading comes before waiting: a script that prints more than a pipe holds would block on its
  // write, and a wait done first would then never end.
  std::string text = read_all(out.get());
  auto status = wait_child(*child);
  EXPECT_TRUE(status.has_value());
  return {text, status.value_or(-1)};
}

// The count includes the descriptor that the directory iterator itself holds open. It is the same
// extra one on each call, so compare two counts and do not rely on one alone.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mv.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(Process, StreamsGoWhereTheOptionsSay) {
  LaunchOptions options;
  options.argv = {"sh", "-c", "read line; echo \"out:$line\"; echo err >&2"};
  options.in = Stdio::pipe();
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto child = launch(options);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  ASSERT_TRUE(in && out && err);
  ASSERT_EQ(::write(in.get(), "hi\n", 3), 3);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "out:hi\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
  auto status = wait_child(*child);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // wait_child has reaped the child, so the handle no longer owns a process.
  EXPECT_FALSE(child->owned());

  // The null device by default on input, a given descriptor on output.
  TempDir dir;
  const fs::path file = dir.path / "given";
  // The descriptor is close-on-exec in this process, yet the child must still get it as its
  // output.
  UniqueFd given(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  LaunchOptions to_file;
  // The shell expands $$ to its own pid, so readlink, a process of its own, reports the input of
  // the shell that was launched.
  to_file.argv = {"sh", "-c", "readlink /proc/$$/fd/0; echo done"};
  to_file.out = Stdio::given(given.get());
  auto second = launch(to_file);
  ASSERT_TRUE(second.has_value());
  // The file is read only after this wait; before it, the script might not have written both lines
  // yet.
  ASSERT_TRUE(wait_child(*second).has_value());
  std::ifstream in_file(file);
  std::string text((std::istreambuf_iterator<char>(in_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "/dev/null\ndone\n");
}

TEST(Process, AHeldWorkingDirectoryIsTheOneTheChildStartsInWhateverItsPathNamesBy) {
  TempDir dir;
  fs::create_directories(dir.path / "held");
  fs::create_directories(dir.path / "other");
  UniqueFd held(::open((dir.path / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // The folder moves away and a link to another takes its name: the child still starts in the
  // held one.
  fs::rename(dir.path / "held", dir.path / "moved");
  // From here the old path leads to "other" while the open descriptor still refers to the folder
  // now called "moved", so the two options name different places.
  fs::create_directory_symlink(dir.path / "other", dir.path / "held");
  LaunchOptions options;
  // -P prints the physical directory. Without it the shell may repeat a path that goes through a
  // link, which would not tell the two folders apart.
  options.argv = {"sh", "-c", "pwd -P"};
  options.cwd = (dir.path / "held").string();  // the descriptor wins
  options.cwd_fd = held.get();
  options.out = Stdio::pipe();
  auto child = launch(options);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), (dir.path / "moved").string() + "\n");
  ASSERT_TRUE(wait_child(*child).has_value());
}

TEST(Process, ChildHoldsNoDescriptorButItsStreams) {
  // Opened without close-on-exec, as a careless library would.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  // The number is looked up under the shell's own pid, so the answer is about the launched process
  // and not about this one, where the descriptor stays open.
  auto [out, status] =
      run_sh("test -e /proc/$$/fd/" + std::to_string(leaky.get()) + " && echo open || echo closed");
  EXPECT_EQ(out, "closed\n");
}

TEST(Process, SignalStateIsResetOrInheritedAsAsked) {
  struct Case {
    SignalState state;
    std::uint64_t blocked;
    std::uint64_t ignored;
  };
  // SIGUSR2 (12) blocked: bit 11; SIGPIPE (13) ignored: bit 12.
  const Case cases[] = {{SignalState::reset, 0, 0}, {SignalState::inherit, 0x800, 0x1000}};
  // The mask belongs to this thread and the SIGPIPE action to the whole process, so both old
  // values are kept and put back after the loop for the tests that follow.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  for (const auto& c : cases) {
    LaunchOptions options;
    // Not a shell: dash clears its mask when it starts.
    options.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    options.out = Stdio::pipe();
    options.signals = c.state;
    auto child = launch(options);
    ASSERT_TRUE(child.has_value());
    UniqueFd out = child->take_stdout();
    const std::string text = read_all(out.get());
    ASSERT_TRUE(wait_child(*child).has_value());
    std::uint64_t blocked = 0, ignored = 0;
    // grep keeps the order of the status file, where SigBlk comes before SigIgn. A result of 2
    // means both masks were parsed; anything less would leave a zero that looks like a reset
    // state.
    ASSERT_EQ(std::sscanf(text.c_str(), "SigBlk:\t%lx\nSigIgn:\t%lx", &blocked, &ignored), 2)
        << text;
    // Only the classic signals: the C library keeps some real-time ones for itself.
    EXPECT_EQ(blocked & 0x7fffffffu, c.blocked) << text;
    EXPECT_EQ(ignored & 0x7fffffffu, c.ignored) << text;
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(Process, GroupsAndSessions) {
  struct Case {
    ProcessGroup group;
    bool leads_group;
    bool leads_session;
  };
  // A new session also makes its leader the leader of a new group, so the last row expects both;
  // there is no case that leads a session without a group.
  const Case cases[] = {{ProcessGroup::inherit, false, false},
                        {ProcessGroup::new_group, true, false},
                        {ProcessGroup::new_session, true, true}};
  for (const auto& c : cases) {
    LaunchOptions options;
    // Fields 1, 5 and 6 of stat are the pid, the process group and the session. Splitting at
    // spaces works because the command name in field 2, (sh), has none.
    options.argv = {"sh", "-c", "cut -d' ' -f1,5,6 /proc/$$/stat"};
    options.out = Stdio::pipe();
    options.group = c.group;
    auto child = launch(options);
    ASSERT_TRUE(child.has_value());
    UniqueFd out = child->take_stdout();
    const std::string text = read_all(out.get());
    const std::string pid = std::to_string(child->pid());
    const std::string own_pgid = std::to_string(::getpgrp()), own_sid = std::to_string(::getsid(0));
    EXPECT_EQ(text, pid + " " + (c.leads_group ? pid : own_pgid) + " " +
                        (c.leads_session ? pid : own_sid) + "\n");
    // A child that leads no group reports 0 instead of the group it shares with this test.
    // signal_group then refuses with EINVAL, so a group signal cannot land on the test's own
    // group.
    EXPECT_EQ(child->pgid(), c.leads_group ? child->pid() : 0);
    if (!c.leads_group) {
      auto refused = child->signal_group(SIGCONT);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, EINVAL);
    }
    ASSERT_TRUE(wait_child(*child).has_value());
  }
}

TEST(Process, LeaderStaysUnreapedUntilReapedAndIsThenNeverSignalled) {
  LaunchOptions options;
  options.argv = {"sh", "-c", "exit 3"};
  options.group = ProcessGroup::new_group;
  auto child = launch(options);
  ASSERT_TRUE(child.has_value());
  const std::string proc = "/proc/" + std::to_string(child->pid());

  // Reap::later reads the status but leaves the ended child as a zombie, which is why the same
  // status can be read again below and its /proc entry remains.
  auto seen = child->wait(Reap::later);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(WEXITSTATUS(*seen), 3);
  // Still ours: the pid, and with it the group id, cannot be taken by another process.
  EXPECT_TRUE(fs::exists(proc));
  EXPECT_TRUE(child->owned());
  // The outer result tells whether the call worked, the inner optional whether the child has
  // ended; both must be set here.
  auto again = child->try_wait(Reap::later);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, *seen);

  auto reaped = child->wait(Reap::now);
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(*reaped, *seen);
  EXPECT_FALSE(fs::exists(proc));
  EXPECT_FALSE(child->owned());
  // After the reap the kernel may give the number to another process, so these calls must answer
  // ESRCH themselves, even for a mere priority change.
  for (auto sent : {child->signal_group(SIGKILL), child->signal(SIGKILL),
                    child->set_group_priority(0)}) {
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().code, ESRCH);
  }
  EXPECT_FALSE(child->wait().has_value());
  // A reaped child holds no descriptor: finished jobs stay listed for hours.
  EXPECT_EQ(child->pidfd(), -1);
}

TEST(Process, WaitForGivesUpAtItsLimitAndSignalsEndTheChild) {
  LaunchOptions options;
  options.argv = {"sleep", "30"};
  options.group = ProcessGroup::new_group;
  auto child = launch(options);
  ASSERT_TRUE(child.has_value());
  // The limit running out is not an error: the result holds a value, and the optional inside it is
  // empty. The child sleeps far longer than these 20 ms.
  auto running = child->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->signal_group(SIGTERM).has_value());
  // The 20 seconds are only a ceiling against a hang; SIGTERM ends sleep at once.
  auto status = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_TRUE(WIFSIGNALED(**status));
  EXPECT_EQ(WTERMSIG(**status), SIGTERM);
}

TEST(Process, FailedStartsLeaveNothingBehind) {
  TempDir dir;
  const fs::path plain = dir.path / "plain";
  // The temporary stream closes at the end of this statement, so it adds nothing to the descriptor
  // count taken below. The file gets no execute permission, hence EACCES in its row.
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    int code;
  };
  const Case cases[] = {
      {{"no-such-program-mv"}, "", ENOENT},
      {{"/no/such/program"}, "", ENOENT},
      {{plain.string()}, "", EACCES},
      {{"/etc"}, "", EACCES},
      {{"true"}, "/no/such/dir", ENOENT},
      {{}, "", EINVAL},
  };
  const std::size_t before = open_descriptors();
  for (const auto& c : cases) {
    LaunchOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    // Two pipes are asked for in each case, so a failed launch that kept even one of their ends
    // would raise the count compared after the loop.
    options.in = Stdio::pipe();
    options.out = Stdio::pipe();
    auto child = launch(options);
    ASSERT_FALSE(child.has_value()) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(child.error().code, c.code) << child.error().text();
    EXPECT_EQ(child.error().call, "posix_spawn");
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Process, FindProgramSearchesInOrder) {
  TempDir dir;
  for (const char* d : {"a", "b", "c", "c/tool"}) fs::create_directories(dir.path / d);
  auto make = [&](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  make(dir.path / "a/tool", fs::perms::owner_read);  // not executable
  make(dir.path / "b/tool", fs::perms::owner_all);
  make(dir.path / "a/only-plain", fs::perms::owner_read);
  make(dir.path / "c/rel", fs::perms::owner_all);
  const std::string a = (dir.path / "a").string(), b = (dir.path / "b").string(),
                    c = (dir.path / "c").string();
  struct Case {
    std::string name;
    std::string path;
    std::string cwd;
    std::string want;  // empty: error
    int code;
  };
  // A file that is found but may not be run is remembered: "only-plain" is missing from b, yet the
  // answer is EACCES and not ENOENT. A name with a slash, as /bin/sh, is taken as it stands
  // without a search.
  const Case cases[] = {
      {"tool", a + ":" + b, "", b + "/tool", 0},
      {"tool", c + ":" + b, "", b + "/tool", 0},  // a directory of that name is skipped
      {"only-plain", a + ":" + b, "", "", EACCES},
      {"absent", a + ":" + b, "", "", ENOENT},
      {"/bin/sh", a, "", "/bin/sh", 0},
      {"rel", "::" + b, c, c + "/./rel", 0},  // an empty entry is the working directory
      {"", a, "", "", ENOENT},
  };
  for (const auto& t : cases) {
    auto got = find_program(t.name, t.path, t.cwd);
    if (t.want.empty()) {
      ASSERT_FALSE(got.has_value()) << t.name;
      EXPECT_EQ(got.error().code, t.code) << t.name;
    } else {
      ASSERT_TRUE(got.has_value()) << t.name << ": " << got.error().text();
      EXPECT_EQ(*got, t.want);
    }
  }
  EXPECT_EQ(search_path_of(std::vector<std::string>{"A=1", "PATH=/x:/y"}), "/x:/y");
  // With no PATH entry in the environment the search falls back to this default list.
  EXPECT_EQ(search_path_of(std::vector<std::string>{"A=1"}), "/usr/local/bin:/usr/bin:/bin");
}

TEST(Process, TerminalStreamsMakeItTheControllingTerminal) {
  // Width comes first here, but stty prints rows before columns, hence "20 90" below.
  auto pty = open_pty(90, 20);
  ASSERT_TRUE(pty.has_value()) << pty.error().text();
  LaunchOptions options;
  options.argv = {"sh", "-c", "stty size; tty"};
  // Only a session leader can take a terminal as its controlling one, so the terminal streams need
  // a new session.
  options.group = ProcessGroup::new_session;
  options.in = options.out = options.err = Stdio::terminal(pty->secondary);
  auto child = launch(options);
  ASSERT_TRUE(child.has_value());
  // The terminal turns each newline into a carriage return and a newline on output, so the
  // expected lines end in both.
  EXPECT_EQ(read_all(pty->controller.get()), "20 90\r\n" + pty->secondary + "\r\n");
  ASSERT_TRUE(wait_child(*child).has_value());
}

TEST(Process, AsyncWaitKeepsTheChildUnreapedWhenAsked) {
  LaunchOptions options;
  options.argv = {"sh", "-c", "sleep 0.05; exit 7"};
  auto child = launch(options);
  ASSERT_TRUE(child.has_value());
  asio::io_context io;
  // Filled by the completion handler while io.run() works; still empty afterwards would mean that
  // the wait never completed.
  std::optional<SysResult<int>> got;
  asio::co_spawn(io, async_wait(*child, Reap::later),
                 [&](std::exception_ptr, SysResult<int> r) { got = std::move(r); });
  io.run();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(WEXITSTATUS(**got), 7);
  EXPECT_TRUE(child->owned());
  // The asynchronous wait only looked, so this second wait finds the same status and does the
  // reaping.
  auto reaped = wait_child(*child);
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(*reaped, **got);
}

TEST(Process, BlockingWaitsHoldWhenTheDescriptorIsNonBlocking) {
  // An event loop watching a duplicate of the process descriptor makes the shared file
  // non-blocking; a blocking wait must still wait for the end.
  LaunchOptions options;
  // The short sleep keeps the child running when the wait starts. On a non-blocking process
  // descriptor Linux answers such a wait with EAGAIN, and a child that had already ended would not
  // show the difference.
  options.argv = {"sh", "-c", "sleep 0.1; exit 6"};
  auto child = launch(options);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(::fcntl(child->pidfd(), F_SETFL, ::fcntl(child->pidfd(), F_GETFL) | O_NONBLOCK), 0);
  auto seen = child->wait(Reap::later);
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ(WEXITSTATUS(*seen), 6);
  auto reaped = wait_child(*child);
  ASSERT_TRUE(reaped.has_value()) << reaped.error().text();
  EXPECT_EQ(*reaped, *seen);
}

TEST(Process, WaitStatusWords) {
  // An exit code sits in the second byte, so exit 3 becomes 768. A fatal signal is the low seven
  // bits, and a core dump adds 0x80: SIGSEGV, 11, becomes 139.
  EXPECT_EQ(wait_status_of(CLD_EXITED, 3), 3 << 8);
  EXPECT_EQ(wait_status_of(CLD_KILLED, SIGKILL), SIGKILL);
  EXPECT_EQ(wait_status_of(CLD_DUMPED, SIGSEGV), SIGSEGV | 0x80);
  // A stopped child has not ended, so its word must read neither as an exit nor as a death by
  // signal.
  EXPECT_FALSE(WIFEXITED(wait_status_of(CLD_STOPPED, SIGSTOP)));
  EXPECT_FALSE(WIFSIGNALED(wait_status_of(CLD_STOPPED, SIGSTOP)));
}

}  // namespace
}  // namespace merovane::core::sys
