/*
 * Tests the logger from the macros down to the bytes written. A record or span is checked against
 * the installed subscriber's filter, formatted as a text or JSON line and passed to its write
 * function. Tests inside the process install a capture or a subscriber of their own, mostly with a
 * fixed clock, and compare whole lines. The subscriber is shared by the whole process, so each
 * test has to put the earlier one back. Start-up, closed output, uncaught throws and signal masks
 * are tried in child processes, because `init_tracing` may run just once per process.
 */
#include "core/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/capture.h"
#include "core/sys/process.h"
#include "tests/support/child_body.h"
#include "core/log/filter.h"
#include "core/log/format.h"

namespace merovane::core::telemetry {
namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;

constexpr std::string_view kCfg = "merovane_core::config";

// 2026-09-18T10:42:07.031Z, shown in UTC.
system_clock::time_point fixed_time() {
  // The 31 ms check the padding of the fraction: text lines show .031 and JSON lines .031000.
  return system_clock::time_point(seconds(1789728127)) + milliseconds(31);
}

// Fixes the time zone, since the golden text lines expect 10:42:07.031 on every machine. `tzset`
// makes the C library take up the changed variable.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// One styled piece as the formatter writes it, with its own reset behind it: `esc("33", "3")` is
// ESC[33m, then 3, then ESC[0m. Adjacent pieces in the same style are therefore still wrapped one
// by one in the expected lines.
std::string esc(std::string_view sgr, std::string_view piece) {
  return "\x1b[" + std::string(sgr) + "m" + std::string(piece) + "\x1b[0m";
}

TEST_F(LogTest, GoldenTextLineWithSpanAndFields) {
  ScopedCapture cap("trace", false, fixed_time());
  {
    Span conn(Level::Info, kCfg, "conn", {{"peer", 7}});
    // The span appears on a record only while this guard lives, so the guard needs a name; an
    // unnamed temporary would leave the span again at the end of the statement.
    auto entered = conn.enter();
    MV_INFO(kCfg, "loaded", {{"workers", 3}, {"home", "/srv/m"}});
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);  // text mode logs no span lifecycle lines
  EXPECT_EQ(lines[0], esc("2", "10:42:07.031") + " " + esc("1;32", " INFO") + " " +
                          esc("2", "merovane_core::config") + " " + esc("2;3", "conn") +
                          esc("2;3", "{peer=7}") + esc("2;3", ">") + " loaded " +
                          esc("36", "workers") + "=" + esc("33", "3") + " " + esc("36", "home") +
                          "=" + esc("32", "/srv/m") + "\n");
}

// Covers the edges of the text layout: a record with neither message nor fields ends without a
// trailing blank, and nested spans are listed from outer to inner. Text in a span's fields is
// quoted and escaped, while the event's own fields in the test above are not.
TEST_F(LogTest, TextLineShapes) {
  ScopedCapture cap("trace", false, fixed_time());
  const std::string head_warn = esc("2", "10:42:07.031") + " " + esc("1;33", " WARN") + " " +
                                esc("2", "t") ;
  MV_WARN("t", "");  // no message, no fields: ends after the target
  {
    Span a(Level::Debug, "t", "a");
    auto ea = a.enter();
    Span b(Level::Debug, "t", "b", {{"x", 1}, {"s", "q\"v"}});
    auto eb = b.enter();
    MV_WARN("t", "m");
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], head_warn + "\n");
  EXPECT_EQ(lines[1], head_warn + " " + esc("2;3", "a") + esc("2;3", ">") + " " + esc("2;3", "b") +
                          esc("2;3", "{x=1 s=\"q\\\"v\"}") + esc("2;3", ">") + " m\n");
}

// Level words are padded on the left to five characters, and the padding lies inside the style.
// The blanks around each expected piece make sure that nothing else stands next to the word.
TEST_F(LogTest, LevelWords) {
  ScopedCapture cap("trace", false, fixed_time());
  MV_TRACE("t", "x");
  MV_DEBUG("t", "x");
  MV_INFO("t", "x");
  MV_WARN("t", "x");
  MV_ERROR("t", "x");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* words[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  const char* styles[] = {"35", "34", "1;32", "1;33", "1;31"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(" " + esc(styles[i], words[i]) + " "), std::string::npos) << i;
  }
}

TEST_F(LogTest, ValueStyles) {
  struct Case {
    Value value;
    std::string want;
  };
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  const std::string odd_uuid = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  const Case cases[] = {
      {Value::of_signed(-3), esc("33", "-3")},
      {Value::of_unsigned(18446744073709551615ull), esc("33", "18446744073709551615")},
      {Value::of_float(2.0), esc("33", "2.00")},
      {Value::of_float(-0.125), esc("33", "-0.12")},
      {Value::of_flag(true), esc("1;32", "true")},
      {Value::of_flag(false), esc("31", "false")},
      {Value::of_text(uuid), esc("1;34", uuid)},
      {Value::of_text(odd_uuid), esc("1;34", odd_uuid)},
      {Value::of_text(odd_uuid + "x"), esc("32", odd_uuid + "x")},
      {Value::of_text("https://example.org/x"), esc("4;34", "https://example.org/x")},
      {Value::of_text("localhost:5432"), esc("4;34", "localhost:5432")},
      {Value::of_text("127.0.0.1:80"), esc("4;34", "127.0.0.1:80")},
      {Value::of_text("ssh://"), esc("4;34", "ssh://")},
      {Value::of_text("unix://x"), esc("4;34", "unix://x")},
      {Value::of_text("http:/"), esc("32", "http:/")},
      {Value::of_text(""), esc("32", "")},
      {Value::of_formatted("\"quoted\""), esc("32", "quoted")},
      {Value::of_formatted("\"\"a\"\""), esc("32", "a")},
      {Value::of_formatted("\"" + uuid + "\""), esc("1;34", uuid)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_value(c.value), c.want) << c.want;
  }
}

// Shows how each kind of C++ value ends up in JSON. Numbers and flags stay bare and the rest
// becomes strings. The 128-bit value lies outside the 64-bit range and is written as a string,
// digits intact. The record's message is empty, so the field called "message" takes its place.
TEST_F(LogTest, FieldKindsFromCallers) {
  ScopedCapture cap("trace", true, fixed_time());
  std::uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
  std::filesystem::path p = "/srv/m";
  MV_INFO("t", "", {{"i", -3},
                    {"u", std::uint64_t{7}},
                    {"f", 2.5},
                    {"b", false},
                    {"s", std::string("x")},
                    {"p", p},
                    {"d", display(42)},
                    {"bytes", hex_bytes(bytes)},
                    {"big", static_cast<__int128>(-170141183460469231ll) * 1000},
                    {"message", "from a field"}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"timestamp\":\"2026-09-18T10:42:07.031000Z\",\"level\":\"INFO\","
            "\"message\":\"from a field\",\"i\":-3,\"u\":7,\"f\":2.5,\"b\":false,\"s\":\"x\","
            "\"p\":\"/srv/m\",\"d\":\"42\",\"bytes\":\"[de ad be ef]\","
            "\"big\":\"-170141183460469231000\",\"target\":\"t\"}\n");
}

// Event fields stand between the message and the target, and only the innermost span is shown, its
// name after its fields. Three lines come out: the event and one close line for each span.
TEST_F(LogTest, JsonLineKeyOrderSpanAndCloseLine) {
  ScopedCapture cap("trace", true, fixed_time());
  {
    Span outer(Level::Info, kCfg, "outer", {{"o", 1}});
    auto eo = outer.enter();
    Span conn(Level::Info, kCfg, "conn", {{"peer", 7}, {"who", "me"}});
    auto ec = conn.enter();
    MV_INFO(kCfg, "loaded", {{"workers", 3}, {"home", "/srv/m"}, {"ok", true}, {"f", 0.5}});
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "{\"timestamp\":\"2026-09-18T10:42:07.031000Z\",\"level\":\"INFO\","
            "\"message\":\"loaded\",\"workers\":3,\"home\":\"/srv/m\",\"ok\":true,\"f\":0.5,"
            "\"target\":\"merovane_core::config\",\"span\":{\"peer\":7,\"who\":\"me\","
            "\"name\":\"conn\"}}\n");
  // The inner span closes first (the guards go in reverse order, then the spans).
  auto close_inner = json::parse(lines[1]);
  // The JSON type used here keeps keys in the order they were read, which is what makes this
  // comparison one of order. The two time values are left out, as only their presence matters.
  std::vector<std::string> keys;
  for (auto it = close_inner.begin(); it != close_inner.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "time.busy",
                                            "time.idle", "target", "span"}));
  EXPECT_EQ(close_inner["message"], "close");
  EXPECT_EQ(close_inner["span"]["name"], "conn");
  EXPECT_EQ(close_inner["span"]["peer"], 7);
  auto close_outer = json::parse(lines[2]);
  EXPECT_EQ(close_outer["span"], json::parse("{\"o\":1,\"name\":\"outer\"}"));
}

// A record can name its span directly without the span being entered. The second record is made
// inside a span the filter has turned off, and shows no span at all.
TEST_F(LogTest, ExplicitSpanForTasksAndInertSpans) {
  ScopedCapture cap("info", true, fixed_time());
  Span conn(Level::Info, "t", "conn", {{"peer", 1}});
  Span quiet(Level::Debug, "t", "quiet");  // filtered out: shows nowhere
  EXPECT_FALSE(quiet.is_enabled());
  MV_INFO_IN(conn, "t", "in task");
  {
    auto e = quiet.enter();
    MV_INFO("t", "outside");
  }
  // `conn` is still alive here, so its close line has not been written and the count is 2.
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["span"]["name"], "conn");
  EXPECT_FALSE(json::parse(lines[1]).contains("span"));
}

// Three significant digits in the largest unit that fits: 4560 ns gives 4.56µs and 12345678 ns
// gives 12.3ms. Whole nanoseconds have no decimals.
TEST_F(LogTest, DurationsLikeTheCloseLine) {
  EXPECT_EQ(format_duration(nanoseconds(789)), "789ns");
  EXPECT_EQ(format_duration(nanoseconds(4560)), "4.56µs");
  EXPECT_EQ(format_duration(nanoseconds(12345678)), "12.3ms");
  EXPECT_EQ(format_duration(seconds(2)), "2.00s");
}

// Peer text must not forge a second line or reach the terminal as an escape sequence.
TEST_F(LogTest, ControlCharactersInTextAreEscaped) {
  ScopedCapture cap("trace", false, fixed_time());
  // Mixes line breaks, terminal escapes, a byte that is not valid UTF-8 and U+009B, a control
  // character encoded in two bytes. The last must not slip through just because it is valid UTF-8.
  MV_INFO("t", "a\nb\x1b[31m", {{"v", "x\r\ny\x1b]0;t\x07"}, {"bad", "\xff"}, {"c1", "\xc2\x9b"}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  EXPECT_EQ(l.back(), '\n');
  EXPECT_NE(l.find(" a\\nb\\u{1b}[31m "), std::string::npos) << l;
  EXPECT_NE(l.find(esc("32", "x\\r\\ny\\u{1b}]0;t\\u{7}")), std::string::npos) << l;
  EXPECT_NE(l.find(esc("32", "\\xff")), std::string::npos) << l;
  EXPECT_NE(l.find(esc("32", "\\u{9b}")), std::string::npos) << l;
  // Every ESC left on the line opens one of our own styles.
  for (std::size_t i = l.find('\x1b'); i != std::string::npos; i = l.find('\x1b', i + 1)) {
    EXPECT_EQ(l[i + 1], '[');
    std::size_t m = l.find('m', i);
    ASSERT_NE(m, std::string::npos);
    // Between the bracket and the closing `m` only digits and semicolons may stand, which is the
    // form of the logger's own styles.
    for (std::size_t k = i + 2; k < m; ++k) EXPECT_TRUE(std::isdigit(l[k]) || l[k] == ';');
  }

  // JSON escapes control characters by itself, so after parsing the message has its real newline
  // back. The invalid byte cannot be kept in JSON and becomes U+FFFD.
  ScopedCapture jcap("trace", true, fixed_time());
  MV_INFO("t", "a\nb", {{"bad", "\xff"}});
  auto j = json::parse(jcap.lines().at(0));
  EXPECT_EQ(j["message"], "a\nb");
  EXPECT_EQ(j["bad"], "\xEF\xBF\xBD");
}

// The longest matching prefix decides, not the most generous one: `merovane_core::config=error`
// turns off a warning that `merovane_core=debug` would let through. Prefixes are compared as plain
// text, so `configx` falls under the `config` rule and `merovane_coord` covers
// `merovane_coordinator`.
TEST(FilterTest, PrecedenceAndLongestPrefix) {
  auto f = Filter::parse("warn,merovane_core=debug,merovane_core::config=error,merovane_coord=trace");
  ASSERT_TRUE(f);
  struct Case {
    Level level;
    const char* target;
    bool want;
  } cases[] = {
      {Level::Warn, "other", true},
      {Level::Info, "other", false},
      {Level::Debug, "merovane_core::paths", true},
      {Level::Trace, "merovane_core::paths", false},
      {Level::Warn, "merovane_core::config", false},
      {Level::Error, "merovane_core::config", true},
      {Level::Debug, "merovane_core::configx", false},  // plain prefix of the text
      {Level::Trace, "merovane_coordinator::link", true},
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.target;

  // Without a rule that stands alone as a default, a target that matches no prefix is off, errors
  // included.
  auto only = Filter::parse("merovane_core=trace");
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->enabled(Level::Trace, "merovane_core::x"));
  EXPECT_FALSE(only->enabled(Level::Error, "merovaned::serve"));

  // Of two rules for the same target the later one holds. Blanks around a rule and empty pieces
  // between commas are skipped.
  auto later = Filter::parse("a=error, a=debug ,,");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->enabled(Level::Debug, "a"));
  // Level names may be in any case, a level may be given as a number, and a target may stand
  // without a level. The list of bad filters below marks the limits.
  EXPECT_TRUE(Filter::parse("INFO,x=Warn,y=4,z"));
  EXPECT_TRUE(Filter::parse("")->max_level() == 0);

  for (const char* bad : {"merovane_core=verbose", "=info", "a b=info", "info=", "x=info=debug"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(FilterTest, TheReadmesExampleKeepsCoreLinesPanicsAndDropCounts) {
  // The filter the README gives as an example, read from the README itself: a reader who copies
  // it still sees what the system reports of itself.
  std::ifstream in(std::string(MEROVANE_SOURCE_DIR) + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "`MEROVANE_LOG=";
  const std::size_t at = readme.find(marker);
  // A README that could not be opened reads as empty and fails here too.
  ASSERT_NE(at, std::string::npos) << "the README gives no MEROVANE_LOG example";
  const std::size_t from = at + marker.size();
  // Takes the text between the marker and the next backtick.
  const std::string example = readme.substr(from, readme.find('`', from) - from);
  auto f = Filter::parse(example);
  ASSERT_TRUE(f) << example;
  struct Case {
    Level level;
    const char* target;
  } kept[] = {
      {Level::Debug, "merovaned::serve"},
      {Level::Error, "merovane_core::telemetry"},  // PANIC records
      {Level::Warn, "merovane_core::telemetry"},   // the dropped-lines WARN
      {Level::Debug, "merovane_core::config"},
      {Level::Info, "merovane_coordinator::link"},
  };
  for (const Case& c : kept) EXPECT_TRUE(f->enabled(c.level, c.target)) << example << " " << c.target;
}

// Without a setting, the library, agent and command line targets log from debug up, and everything
// else checked here from info up.
TEST(FilterTest, DefaultFilter) {
  Filter f = Filter::default_filter();
  EXPECT_TRUE(f.enabled(Level::Info, "merovaned::serve"));
  EXPECT_FALSE(f.enabled(Level::Debug, "merovaned::serve"));
  EXPECT_TRUE(f.enabled(Level::Debug, "merovane_core::config"));
  EXPECT_FALSE(f.enabled(Level::Trace, "merovane_core::config"));
  EXPECT_FALSE(f.enabled(Level::Debug, "merovane_proto::frame"));
  // A coordinator that runs as it should says nothing below info of its own.
  EXPECT_TRUE(f.enabled(Level::Info, "merovane_coordinator::rollout"));
  EXPECT_FALSE(f.enabled(Level::Debug, "merovane_coordinator::supervisor"));
  EXPECT_FALSE(f.enabled(Level::Debug, "merovane_coordinator"));
  EXPECT_TRUE(f.enabled(Level::Debug, "merovane_agent::x"));
  EXPECT_TRUE(f.enabled(Level::Debug, "merovane_cli"));
}

// Relies on no subscriber being installed in this process at this point. The macro must ask
// `enabled` before it builds the fields; otherwise `side_effect` would run and switched-off
// logging would still cost the work of its arguments.
TEST(LogDropTest, NothingIsWrittenWithoutASubscriber) {
  EXPECT_FALSE(enabled(Level::Error, "merovaned::serve"));
  bool evaluated = false;
  auto side_effect = [&] {
    evaluated = true;
    return 1;
  };
  MV_ERROR("merovaned::serve", "x", {{"n", side_effect()}});
  EXPECT_FALSE(evaluated);
}

TEST(LogConcurrencyTest, ThreadsWriteWholeLines) {
  // The reader has to run alongside the writers. Together they write 800 lines of 9001 bytes,
  // about 7 MB, far more than a pipe holds, so without it they would block for good.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8, kLines = 100, kLen = 9000;  // longer than the pipe's atomic size
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread fills its lines with its own letter, so a line put together from two writers
      // shows as mixed letters or a wrong length.
      std::string line(kLen, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < kLines; ++i) write_line_to_fd(fds[1], line);
    });
  }
  // The order matters: once all writers are done the write end is closed, and only then does the
  // reader see the end of the pipe and can be joined.
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::size_t count = 0, pos = 0;
  while (pos < got.size()) {
    std::size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(got.data() + pos, nl - pos);
    // A torn line fails either here by its length or in the next check, which finds any character
    // that differs from the first.
    ASSERT_EQ(line.size(), static_cast<std::size_t>(kLen));
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos);
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// A subscriber handed back by swap_subscriber is the caller's to free: no record may still be
// on its way into it. Each round installs a subscriber whose write is slow, lets four threads log
// into it, swaps it out and marks it retired; a write that starts or ends after that is counted.
TEST(LogConcurrencyTest, ASwappedOutSubscriberIsNeverWrittenAfterTheSwapReturns) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) MV_INFO("merovane_core::test", "tick");
    });
  }
  // Every subscriber outlives the test body, so a late write is counted, not undefined.
  constexpr int kRounds = 200;
  std::atomic<int> late{0};
  // Both vectors get their full size at once. The lambdas keep references to the elements, so they
  // must not move, and atomics could not be moved anyway.
  std::vector<std::atomic<bool>> retired(kRounds);
  std::vector<Subscriber> subs(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    Subscriber& sub = subs[static_cast<std::size_t>(round)];
    std::atomic<bool>& gone = retired[static_cast<std::size_t>(round)];
    sub.filter = *Filter::parse("trace");
    // Looks at the flag before and after a pause, so both a write that begins after the swap and
    // one that was still running when the swap returned are counted.
    sub.write = [&late, &gone](std::string_view) {
      if (gone.load()) ++late;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (gone.load()) ++late;
    };
    const Subscriber* prev = swap_subscriber(&sub);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Puts the previous subscriber back and expects this round's to be the one returned, which
    // shows that no other was installed in between. The flag is set after the swap has returned,
    // so a write finished by then is not counted.
    EXPECT_EQ(swap_subscriber(prev), &sub);
    gone = true;
  }
  stop = true;
  // The loggers must have ended before the count is read and before the subscribers they write to
  // are destroyed.
  for (auto& l : loggers) l.join();
  EXPECT_EQ(late.load(), 0);
}

// A throw inside a guarded call or a spawned coroutine becomes one ERROR record, and the rest runs
// on. The guard returns false after a throw and true otherwise. A thrown value that is no standard
// exception, here an int, gets a fixed payload text.
TEST(LogPanicTest, ThrowingTaskLogsPanicAndTheOthersRunOn) {
  ScopedCapture cap("trace", true);
  EXPECT_FALSE(run_guarded([] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(run_guarded([] { throw 42; }));
  EXPECT_TRUE(run_guarded([] {}));

  asio::io_context io;
  std::atomic<bool> survivor_done{false};
  asio::co_spawn(io, []() -> asio::awaitable<void> {
    throw std::logic_error("task failed");
    // Not reached, but it is what makes the lambda a coroutine; without a `co_` keyword in its
    // body it would be an ordinary function that throws when called.
    co_return;
  }, log_panics());
  // The lambda itself is passed, not the result of calling it, so `co_spawn` keeps it and its
  // capture alive while the coroutine runs. The timer lets it finish after the other task has
  // thrown.
  asio::co_spawn(io, [&survivor_done]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    survivor_done = true;
  }, log_panics());
  io.run();
  EXPECT_TRUE(survivor_done);

  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* payloads[] = {"boom", "non-string panic payload", "task failed"};
  for (int i = 0; i < 3; ++i) {
    auto j = json::parse(lines[i]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "location",
                                              "payload", "target"}));
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["message"], "PANIC caught (one job lost; process survives)");
    EXPECT_EQ(j["target"], "merovane_core::telemetry");
    EXPECT_EQ(j["payload"], payloads[i]);
    EXPECT_NE(j["location"].get<std::string>().find("log_test.cc:"), std::string::npos);
  }
}

// Runs child body `body` in a fresh copy of this program whose standard output is a pipe, with
// this environment changed by `env` (a null value removes the variable); returns the child's
// wait status and what it wrote. With `close_reader` nobody ever reads: the child's first write
// breaks the pipe.
struct ChildResult {
  // The raw wait status, to be read with WIFEXITED and its relatives, or -1 when the child could
  // not be started or waited for.
  int status = 0;
  std::string out;
};
ChildResult run_child(std::vector<std::pair<const char*, const char*>> env, std::string_view body,
                      bool close_reader = false, std::vector<std::string> args = {}) {
  std::vector<std::string> child_env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view key = kv.substr(0, kv.find('='));
    bool overridden = false;
    // A variable named in `env` is left out of the copy even when its new value is null; that is
    // how a variable gets removed. The loop below adds back those that have a value.
    for (auto [k, v] : env) overridden |= key == k;
    if (!overridden) child_env.emplace_back(kv);
  }
  for (auto [k, v] : env) {
    if (v) child_env.push_back(std::string(k) + "=" + v);
  }
  int fds[2];
  // Close-on-exec keeps both descriptors out of the child, except for the one handed over as its
  // output. If the child held the read end, the pipe would not break when the reader here is
  // closed.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  if (close_reader) ::close(fds[0]);
  merovane::testing::ChildBodyOptions options;
  options.env = std::move(child_env);
  options.out = sys::Stdio::given(fds[1]);
  auto child = merovane::testing::start_child_body(body, args, std::move(options));
  ::close(fds[1]);
  ChildResult r;
  // Reads to the end before waiting for the child. In the other order, a child with more output
  // than the pipe holds would block on its write while this process waits for it to exit. The
  // write end was closed just above, as the read loop could not end while this process still held
  // it.
  if (!close_reader) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  if (!child) return {-1, {}};
  r.status = sys::wait_child(*child).value_or(-1);
  return r;
}

// A final newline adds no empty line, and a last line without one is kept: "a\nb" and "a\nb\n"
// both give two lines. Empty text gives none.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// One record on each side of the limits the filters draw, so the messages that come out tell which
// filter was in force.
MEROVANE_CHILD_BODY(log_probe_records) {
  init_tracing();
  MV_TRACE("merovane_core::config", "core-trace");
  MV_DEBUG("merovane_core::config", "core-debug");
  MV_INFO("merovaned::serve", "daemon-info");
  MV_DEBUG("merovaned::serve", "daemon-debug");
  return 0;
}

// Logs 200 lines; with the argument "close-stdout" after closing standard output first.
MEROVANE_CHILD_BODY(log_into_the_void) {
  // Closed before set-up, so `init_tracing` itself already meets a missing standard output.
  if (!args.empty() && args[0] == "close-stdout") ::close(STDOUT_FILENO);
  init_tracing();
  for (int i = 0; i < 200; ++i) MV_INFO("merovaned::serve", "into the void", {{"i", i}});
  std::fputs("", stderr);
  return 0;
}

MEROVANE_CHILD_BODY(log_uncaught_throw) {
  init_tracing();
  // An exception that leaves a thread's function ends in `std::terminate`, so the return below is
  // not reached.
  std::thread([] { throw std::runtime_error("escaped"); }).join();
  return 0;
}

// The signal masks of this process's threads, one "tid SigBlk" line each, read from /proc.
std::vector<std::pair<std::string, std::uint64_t>> thread_masks() {
  std::vector<std::pair<std::string, std::uint64_t>> masks;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return masks;
  while (dirent* e = ::readdir(tasks)) {
    // Skips "." and "..". A thread may end between the listing and the read, so one whose status
    // cannot be read is left out instead of failing the whole list.
    if (e->d_name[0] == '.') continue;
    const std::string status = std::string("/proc/self/task/") + e->d_name + "/status";
    const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "SigBlk:");
    if (at == nullptr) continue;
    // The 7 skips the text "SigBlk:"; the number behind it is hexadecimal, with one bit for each
    // blocked signal.
    masks.emplace_back(e->d_name, std::strtoull(at + 7, nullptr, 16));
  }
  ::closedir(tasks);
  return masks;
}

// The id of the thread that ran the SIGUSR1 handler, or 0 while none has. It is atomic because the
// handler may run on another thread than the one that reads it.
std::atomic<pid_t> usr1_taken_by{0};

/// The exit of log_writer_thread_masks where no real-time priority can be had: the writer might
/// run before the signal is sent, and nothing would be tested.
constexpr int kNoRealTimePriority = 77;

// Starts the output writer and sends SIGUSR1 to it before it has first run: this thread takes one
// processor alone at a real-time priority, which the writer inherits, so the writer waits for it
// (where that priority cannot be had the body exits kNoRealTimePriority at once). A writer made
// with the caller's mask takes the signal the moment it starts; one made with every signal
// blocked never does. Exits 0 when the writer took none and this thread's own mask is as it was;
// prints every thread's mask.
MEROVANE_CHILD_BODY(log_writer_thread_masks) {
  cpu_set_t one;
  CPU_ZERO(&one);
  // `sched_getcpu` returns -1 on failure, in which case processor 0 is taken. A new thread
  // inherits this affinity, so the writer cannot start on another processor.
  CPU_SET(std::max(::sched_getcpu(), 0), &one);
  (void)::sched_setaffinity(0, sizeof one, &one);
  sched_param fifo{};
  fifo.sched_priority = 1;
  if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
    std::fprintf(stderr, "no real-time priority: %s\n", std::strerror(errno));
    return kNoRealTimePriority;
  }
  struct sigaction took {};
  took.sa_handler = [](int) { usr1_taken_by.store(::gettid()); };
  ::sigaction(SIGUSR1, &took, nullptr);
  if (!args.empty() && args[0] == "block-sigterm") {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
  }
  sigset_t before;
  // With a null set this changes nothing and just reads the current mask, after the optional
  // SIGTERM block, so that the comparison at the end covers it.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  write_output_apart(4096);
  const std::string self = std::to_string(::gettid());
  pid_t writer = 0;
  for (const auto& [tid, mask] : thread_masks()) {
    // The process is expected to have just two threads here, so the one that is not this thread is
    // the writer.
    if (tid != self) writer = static_cast<pid_t>(std::stoi(tid));
  }
  // `tgkill` aims at one thread. A signal sent to the process could be taken by this thread, which
  // has it unblocked, and would tell nothing about the writer.
  if (writer > 0) (void)::syscall(SYS_tgkill, ::getpid(), writer, SIGUSR1);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // Leaves the real-time class, so that the waiting writer gets the processor. A signal pending on
  // it would be delivered now if its mask let it through.
  sched_param other{};
  (void)::sched_setscheduler(0, SCHED_OTHER, &other);
  // The writer runs now, and goes to sleep waiting for lines.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Names the kernel function a thread sleeps in. One with "futex" in it means that the writer has
  // run its start-up code and now waits on a lock or condition, so the result can be judged. If
  // that does not show within ten seconds, the checks go ahead anyway.
  const std::string stat = "/proc/self/task/" + std::to_string(writer) + "/wchan";
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[64] = {};
    const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("futex") != std::string_view::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int wrong = 0;
  std::string report;
  for (const auto& [tid, mask] : thread_masks()) {
    report += fmt::format("{} {:016x}{}\n", tid, mask, tid == self ? " (caller)" : "");
  }
  if (writer <= 0) {
    report += "no writer thread\n";
    ++wrong;
  }
  if (usr1_taken_by.load() != 0) {
    report += fmt::format("thread {} took a signal sent to the writer\n", usr1_taken_by.load());
    ++wrong;
  }
  // Compares signal by signal, as `sigset_t` has no comparison of its own; the real-time signals
  // are left out.
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&before, sig) != sigismember(&after, sig)) {
      report += fmt::format("the caller's mask changed at signal {}\n", sig);
      ++wrong;
    }
  }
  // Printed on success as well, so that the masks can be seen in the test's output.
  std::fputs(report.c_str(), stderr);
  return wrong == 0 ? 0 : 1;
}

TEST(OutputWriterTest, TheWriterThreadIsMadeWithEverySignalBlocked) {
  // A signal sent to the process while the writer exists but has not run yet must find it
  // blocked there: the writer never takes one (a daemon's SIGTERM is its drain's).
  // The caller's own mask comes back as it was, whether or not it held SIGTERM.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"block-sigterm"}}) {
    SCOPED_TRACE(args.empty() ? "caller takes signals" : "caller blocks SIGTERM");
    const int status = merovane::testing::run_child_body("log_writer_thread_masks", args);
    // Without the priority the child could not hold the writer back, so the test is skipped, not
    // passed.
    if (status == kNoRealTimePriority) {
      GTEST_SKIP() << "needs a real-time priority (SCHED_FIFO) to hold the writer before it runs";
    }
    EXPECT_EQ(status, 0);
  }
}

TEST(InitTracingTest, EnvironmentChoosesFilterAndFormat) {
  // A null filter or format means that the variable is removed for the child. The filter falls
  // back to the default when it does not parse or is not valid text. Only the exact word `json`
  // selects JSON: "JSON" in capitals and "json " with a blank both give text.
  struct Case {
    const char* filter;
    const char* format;
    bool want_json;
    std::vector<std::string> want_messages;
  } cases[] = {
      {nullptr, nullptr, false, {"core-debug", "daemon-info"}},
      {"merovane_core=trace", "JSON", false, {"core-trace", "core-debug"}},
      {nullptr, "text", false, {"core-debug", "daemon-info"}},
      {"merovane_core=verbose", "json ", false, {"core-debug", "daemon-info"}},
      {"\xff", "json", true, {"core-debug", "daemon-info"}},
      {"debug", "json", true, {"core-debug", "daemon-info", "daemon-debug"}},
  };
  for (const auto& c : cases) {
    // Standard output is a pipe here, as under a service manager or redirected to a file.
    auto r = run_child({{"MEROVANE_LOG", c.filter}, {"LOG_FORMAT", c.format},
                        {"NO_COLOR", c.format == nullptr ? nullptr : "1"}},
                       "log_probe_records");
    ASSERT_TRUE(WIFEXITED(r.status));
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), c.want_messages.size()) << r.out;
    // The messages must come in the order the child logged them; the count was checked above, so a
    // record too many fails as well.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.want_json) {
        EXPECT_EQ(json::parse(lines[i])["message"], c.want_messages[i]);
      } else {
        EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << "styled off a terminal";
        EXPECT_NE(lines[i].find(" " + c.want_messages[i]), std::string::npos) << lines[i];
      }
    }
  }
}

// Colour needs both a terminal and an unset NO_COLOR. Set but empty still turns it off. A
// pseudo-terminal serves as the real terminal, so the result does not depend on where the tests
// run.
TEST(InitTracingTest, ColourOnlyOnATerminalWithoutNoColor) {
  auto pty = sys::open_pty(80, 24);
  ASSERT_TRUE(pty);
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  sys::UniqueFd terminal(::open(pty->secondary.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  sys::UniqueFd reader(fds[0]), writer(fds[1]);
  struct Case {
    int fd;
    const char* no_color;
    bool want;
  } cases[] = {
      {terminal.get(), nullptr, true},
      {terminal.get(), "1", false},
      {terminal.get(), "", false},
      {writer.get(), nullptr, false},
      {writer.get(), "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(color_wanted(c.fd, c.no_color), c.want)
        << c.fd << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
  }
}

TEST_F(LogTest, PlainTextLineIsTheStyledOneWithoutStyles) {
  std::vector<std::string> lines;
  // Set up by hand to turn colour off. The write function refers to `lines`, so the subscriber
  // must be swapped out before either of them goes.
  Subscriber sub;
  sub.color = false;
  sub.write = [&](std::string_view l) { lines.emplace_back(l); };
  sub.clock = [] { return fixed_time(); };
  const Subscriber* prev = swap_subscriber(&sub);
  {
    Span conn(Level::Info, kCfg, "conn", {{"peer", 7}});
    auto entered = conn.enter();
    // An escape character inside a text stays escaped, never taken for a style.
    MV_WARN(kCfg, "loaded", {{"workers", 3}, {"home", "/srv/\x1b[31mm"}, {"ok", false}});
  }
  // After the inner scope has closed, so the span is entered and left under the same subscriber.
  swap_subscriber(prev);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "10:42:07.031  WARN merovane_core::config conn{peer=7}> loaded workers=3 "
            "home=/srv/\\u{1b}[31mm ok=false\n");
}

// A field whose key is taken gets the prefix `field.`. The names the line uses itself count as
// taken, so "target" and "level" move. The second "behind" becomes `field.behind`, which pushes
// the caller's own `field.behind` on to `field.field.behind`. In the span object "name" is taken
// in the same way.
TEST_F(LogTest, JsonLineNeverRepeatsAKey) {
  ScopedCapture cap("trace", true, fixed_time());
  {
    Span conn(Level::Info, kCfg, "conn", {{"name", "c1"}, {"peer", 7}});
    auto entered = conn.enter();
    MV_INFO(kCfg, "bringing the fleet up to date",
            {{"target", "0.3.11+abc"}, {"behind", 2}, {"level", "x"}, {"behind", 3},
             {"field.behind", 4}});
  }
  auto lines = cap.lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"timestamp\":\"2026-09-18T10:42:07.031000Z\",\"level\":\"INFO\","
            "\"message\":\"bringing the fleet up to date\",\"field.target\":\"0.3.11+abc\","
            "\"behind\":2,\"field.level\":\"x\",\"field.behind\":3,\"field.field.behind\":4,"
            "\"target\":\"merovane_core::config\",\"span\":{\"field.name\":\"c1\",\"peer\":7,"
            "\"name\":\"conn\"}}\n");
  // A strict reader that refuses repeated keys takes every line.
  for (const auto& line : lines) {
    std::vector<std::string> keys;
    auto seen = [&](int depth, json::parse_event_t event, json& parsed) {
      // Depth 1 is the outermost object, so the span's keys, one level down, do not count as
      // repeats of it.
      if (event == json::parse_event_t::key && depth == 1) {
        std::string k = parsed.get<std::string>();
        EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 0) << k << " in " << line;
        keys.push_back(k);
      }
      // Returning false would make the parser drop the element.
      return true;
    };
    EXPECT_FALSE(json::parse(line, seen).is_discarded()) << line;
  }
}

// A write to a pipe without a reader raises SIGPIPE, which ends a process by default, and one to a
// closed descriptor fails. In both cases the child has to get through its 200 lines and exit with
// 0.
TEST(InitTracingTest, ClosedStdoutDropsLinesAndTheProcessLivesOn) {
  auto broken = run_child({}, "log_into_the_void", /*close_reader=*/true);
  EXPECT_TRUE(WIFEXITED(broken.status)) << "killed by signal " << WTERMSIG(broken.status);
  EXPECT_EQ(WEXITSTATUS(broken.status), 0);

  auto closed = run_child({}, "log_into_the_void", false, {"close-stdout"});
  EXPECT_TRUE(WIFEXITED(closed.status));
  EXPECT_EQ(WEXITSTATUS(closed.status), 0);
}

// The death test runs its statements in a process of their own, so neither call sets up tracing in
// this one.
TEST(InitTracingDeathTest, SecondCallStopsTheProgram) {
  EXPECT_DEATH(
      {
        init_tracing();
        init_tracing();
      },
      "failed to set global default subscriber");
}

// The child must still die by a signal: logging the exception does not rescue the process. That
// its line is in the pipe shows that the record was written out before the end.
TEST(InitTracingDeathTest, UncaughtThrowIsLoggedBeforeTermination) {
  auto r = run_child({{"LOG_FORMAT", "json"}}, "log_uncaught_throw");
  EXPECT_TRUE(WIFSIGNALED(r.status));
  auto lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  auto j = json::parse(lines[0]);
  EXPECT_EQ(j["message"], "PANIC caught (one job lost; process survives)");
  EXPECT_EQ(j["payload"], "escaped");
}

}  // namespace
}  // namespace merovane::core::telemetry
