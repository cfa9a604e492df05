/*
 * Drives the client over real Unix sockets while a fake clock stands in for its waits. The client
 * connects, sends a focus line, reads newline-ended JSON frames and turns them into snapshots and
 * notes, which the log collects. Tests step through reconnects by releasing one sleep at a time
 * and reach deadlines by advancing the clock. The log's first(n) counts from the start of the
 * test, so each expected list repeats the earlier events.
 */
#include "menubar/coordinator_client.h"

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/log/capture.h"
#include "proto/ui.h"
#include "tests/menubar/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_listener.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::send_all;
using merovane::testing::TempDir;
using merovane::testing::UiListener;
using testing::EventLog;
using testing::FakeClientClock;
namespace notes = mirror_notes;

// Builds one frame as it goes over the wire, newline included. Only seq differs between frames,
// which is how the tests tell snapshots apart.
std::string frame_line(std::uint64_t seq, std::uint32_t schema = 1) {
  proto::ui::UiFrame frame;
  frame.seq = seq;
  frame.ts_ms = 1765000000000;
  frame.switch_view.mode = "on";
  std::string json = proto::ui::frame_json(frame);
  // Another schema is patched into the finished text: the 10 characters "schema":1 become, for
  // example, "schema":2. If the serializer stopped writing exactly that text, find would give npos
  // and replace would throw.
  if (schema != 1) {
    auto at = json.find("\"schema\":1");
    json.replace(at, 10, "\"schema\":" + std::to_string(schema));
  }
  return json + "\n";
}

/// A client on a fake clock aimed at `path`, with its log of events. The client's first look
/// at the path waits until the log listens, so no event is missed.
struct Rig {
  explicit Rig(std::string path)
      : clock(std::make_shared<FakeClientClock>()),
        client(clock, ClientTimings{},
               [path, gate = std::shared_future<void>(listening.get_future())] {
                 // A shared future stays ready once set, so only look-ups made before the log
                 // exists are held up; later reconnects pass straight through.
                 gate.wait();
                 return path;
               }),
        log(client.events()) {
    listening.set_value();
  }
  // The declaration order matters: the client's initializer takes a future from this promise, and
  // the log's takes the event stream from the client.
  std::promise<void> listening;
  std::shared_ptr<FakeClientClock> clock;
  CoordinatorClient client;
  EventLog log;
};

TEST(CoordinatorClientTest, NoSocketNotesEveryFiveSeconds) {
  TempDir dir;
  Rig rig((dir / "coord.sock").string());
  // With no socket file at all the wait stays at 5 s and does not grow, unlike the refused case
  // below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.clock->release_sleep(), BootDuration(5s));
  auto events = EventLog::texts(rig.log.first(3));
  EXPECT_EQ(events, std::vector<std::string>(3, std::string(notes::kNotRunning)));
}

TEST(CoordinatorClientTest, RefusedConnectionsBackOffToThirtySeconds) {
  TempDir dir;
  auto path = dir / "coord.sock";
  ::close(merovane::testing::listen_unix(path, 0));  // the file stays, nothing answers
  Rig rig(path.string());
  std::vector<BootDuration> waits;
  // A missing sleep becomes 0s, which matches no expected wait and so shows up in the comparison.
  for (int i = 0; i < 7; ++i) waits.push_back(rig.clock->release_sleep().value_or(0s));
  // The wait doubles from 1 s to 16 s; the next doubling would be 32 s and is capped at 30 s.
  EXPECT_EQ(waits, (std::vector<BootDuration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(EventLog::texts(rig.log.first(7)),
            std::vector<std::string>(7, std::string(notes::kRefused)));
}

TEST(CoordinatorClientTest, FocusLineThenFramesJoinedAndSplit) {
  TempDir dir;
  UiListener listener(dir / "coord.sock");
  ASSERT_TRUE(listener.ok());
  Rig rig(listener.path().string());
  int conn = listener.accept();
  ASSERT_GE(conn, 0);
  // The focus line is exactly 25 bytes with its newline, so this read takes all of it and waits
  // for nothing more.
  std::string focus = merovane::testing::read_n(conn, 25);
  EXPECT_EQ(focus, "{\"t\":\"focus\",\"on\":false}\n");

  ASSERT_TRUE(send_all(conn, frame_line(1) + frame_line(2)));
  EXPECT_EQ(EventLog::texts(rig.log.first(2)),
            (std::vector<std::string>{"snapshot 1", "snapshot 2"}));
  std::string third = frame_line(3);
  // The cut at byte 17 falls inside the JSON, so the client has to keep the first part until the
  // newline arrives.
  ASSERT_TRUE(send_all(conn, third.substr(0, 17)));
  ASSERT_TRUE(send_all(conn, third.substr(17)));
  // A half line is never decoded on its own: no format note comes before the picture.
  EXPECT_EQ(EventLog::texts(rig.log.first(3)),
            (std::vector<std::string>{"snapshot 1", "snapshot 2", "snapshot 3"}));
}

TEST(CoordinatorClientTest, EmptyLinesGiveOneFormatNotePerConnection) {
  TempDir dir;
  UiListener listener(dir / "coord.sock");
  Rig rig(listener.path().string());
  int conn = listener.accept();
  ASSERT_GE(conn, 0);
  // Three lines in a row are not frames: two empty ones and a focus message. Together they give a
  // single note, and the good frame after them still gets through.
  ASSERT_TRUE(send_all(conn, frame_line(1) + "\n" + "\n" + "{\"t\":\"focus\"}\n" + frame_line(2)));
  EXPECT_EQ(EventLog::texts(rig.log.first(3)),
            (std::vector<std::string>{"snapshot 1", std::string(notes::kNewerFormat),
                                      "snapshot 2"}));
  // The next connection may warn again.
  listener.hang_up(conn);
  // After a lost connection the first wait is 2 s, not the 1 s that follows a first refusal.
  EXPECT_EQ(rig.clock->release_sleep(), BootDuration(2s));
  conn = listener.accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(send_all(conn, "\n" + frame_line(3)));
  EXPECT_EQ(EventLog::texts(rig.log.first(6)),
            (std::vector<std::string>{"snapshot 1", std::string(notes::kNewerFormat),
                                      "snapshot 2", std::string(notes::kLinkLost),
                                      std::string(notes::kNewerFormat), "snapshot 3"}));
}

TEST(CoordinatorClientTest, OtherSchemaNotedOnceThenNoPictureAtTenSeconds) {
  TempDir dir;
  UiListener listener(dir / "coord.sock");
  Rig rig(listener.path().string());
  int conn = listener.accept();
  ASSERT_GE(conn, 0);
  // Advancing the fake clock before the client has begun its ten-second watch would leave the
  // deadline further off than the test assumes.
  ASSERT_EQ(merovane::testing::read_n(conn, 25).size(), 25u);  // the watch has started
  ASSERT_TRUE(send_all(conn, frame_line(1, 2) + frame_line(2, 2)));
  EXPECT_EQ(EventLog::texts(rig.log.first(1)), (std::vector<std::string>{notes::schema_note(2)}));
  EXPECT_EQ(notes::schema_note(2),
            "The coordinator speaks UI schema 2; this app expects 1 - update the merovane package");
  // The two steps add up to the ten seconds. The frames of schema 2 do not count as a picture, so
  // the note is still due.
  rig.clock->advance(9s);
  rig.clock->advance(1s);
  EXPECT_EQ(EventLog::texts(rig.log.first(2)),
            (std::vector<std::string>{notes::schema_note(2), std::string(notes::kNoPicture)}));
  // Frames still flow after the note.
  ASSERT_TRUE(send_all(conn, frame_line(3)));
  EXPECT_EQ(EventLog::texts(rig.log.first(3)).back(), "snapshot 3");
}

TEST(CoordinatorClientTest, OverlongLineIsDroppedThroughItsNewline) {
  TempDir dir;
  UiListener listener(dir / "coord.sock");
  Rig rig(listener.path().string());
  int conn = listener.accept();
  ASSERT_GE(conn, 0);
  // This is sent without a newline: the client has to give the line up before seeing its end, and
  // then keep skipping until the newline in the next send.
  std::string huge(4 * 1024 * 1024 + 70000, 'x');
  ASSERT_TRUE(send_all(conn, huge));
  ASSERT_TRUE(send_all(conn, "tail of the same line\n" + frame_line(1)));
  // No format note for the cut line's tail: the first event is the picture.
  EXPECT_EQ(EventLog::texts(rig.log.first(1)), (std::vector<std::string>{"snapshot 1"}));
}

TEST(CoordinatorClientTest, EveryRefusedFrameIsLogged) {
  // The count differs by kind of refusal: each overlong line is logged, so two give 2, while an
  // empty line followed by {} gives 1 for the connection.
  struct Case {
    const char* name;
    std::string sent;  // before one good frame
    const char* logged;
    std::size_t times;
  };
  const std::string over(4 * 1024 * 1024 + 70000, 'x');
  const Case cases[] = {
      {"a line over the limit", over + "\n", "a UI frame longer than the limit was refused", 1},
      {"two lines over the limit", over + "\n" + over + "\n",
       "a UI frame longer than the limit was refused", 2},
      {"lines that do not decode (the first is logged)", "\n{}\n",
       "a UI frame that does not decode was refused", 1},
      {"another schema", frame_line(7, 2), "a UI frame of another schema was refused", 1},
  };
  for (const auto& c : cases) {
    // Capture starts before the client exists and, being declared first, ends after it is gone. A
    // fresh one for each case keeps the counts apart.
    core::telemetry::ScopedCapture cap("merovane_menubar=warn");
    TempDir dir;
    UiListener listener(dir / "coord.sock");
    Rig rig(listener.path().string());
    int conn = listener.accept();
    ASSERT_GE(conn, 0) << c.name;
    ASSERT_TRUE(send_all(conn, c.sent + frame_line(1))) << c.name;
    // The refusals are logged before the picture that follows them is handed on.
    EXPECT_TRUE(merovane::testing::eventually([&] {
      // Some cases put a note before the snapshot and others do not, so the wait is for the last
      // event and not for a fixed number.
      const auto texts = EventLog::texts(rig.log.all());
      return !texts.empty() && texts.back() == "snapshot 1";
    })) << c.name;
    std::size_t n = 0;
    for (const auto& line : cap.lines()) n += line.find(c.logged) != std::string::npos;
    EXPECT_EQ(n, c.times) << c.name;
  }
}

TEST(CoordinatorClientTest, LossNineSecondsInGivesNoNoPictureNoteAndResetsBackoff) {
  TempDir dir;
  auto path = dir / "coord.sock";
  ::close(merovane::testing::listen_unix(path, 0));
  Rig rig(path.string());
  EXPECT_EQ(rig.clock->release_sleep(), BootDuration(1s));
  EXPECT_EQ(rig.clock->release_sleep(), BootDuration(2s));
  // While the client waits for the third time, a listener comes up.
  ASSERT_TRUE(rig.clock->wait_asleep());
  {
    // The leftover socket file has to go before a new listener can bind to the same path. The
    // client is asleep by now, so it cannot look while the file is missing.
    std::filesystem::remove(path);
    UiListener listener(path);
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(rig.clock->release_sleep(), BootDuration(4s));
    int conn = listener.accept();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(merovane::testing::read_n(conn, 25).size(), 25u);
    // One second short of the no-picture deadline; the 2 s wait after the loss then brings the
    // clock to 11 s.
    rig.clock->advance(9s);
    // The listener closes before the connection does, so the client's next attempt is refused and
    // not accepted.
    listener.close_listener();
    listener.hang_up(conn);
    // The wait after the loss: 2 s, which takes the clock past the tenth second.
    EXPECT_EQ(rig.clock->release_sleep(), BootDuration(2s));
  }
  // Refused again: the backoff starts over at 1 s.
  EXPECT_EQ(rig.clock->release_sleep(), BootDuration(1s));
  // A no-picture note from the dead connection would appear among these five events and break the
  // list.
  auto texts = EventLog::texts(rig.log.first(5));
  ASSERT_GE(texts.size(), 5u) << ::testing::PrintToString(texts);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5),
            (std::vector<std::string>{std::string(notes::kRefused), std::string(notes::kRefused),
                                      std::string(notes::kRefused), std::string(notes::kLinkLost),
                                      std::string(notes::kRefused)}));
}

TEST(CoordinatorClientTest, SecondEventsCallIsClosedAtOnce) {
  TempDir dir;
  Rig rig((dir / "none.sock").string());
  // The rig's log has already taken the one event stream, so this second one comes back closed.
  auto second = rig.client.events();
  EXPECT_TRUE(second->closed());
}

// The app looks for the socket where the coordinator beside it listens: the coordinator's own
// rule for its home (MEROVANE_HOME, else HOME), with the user's home from the password database
// only when HOME is not set.
TEST(CoordinatorClientTest, SocketPathIsWhereTheCoordinatorListens) {
  const std::string passwd_home = [] {
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? std::string(pw->pw_dir) : std::string();
  }();
  using Env = std::map<std::string, std::optional<std::string>>;
  // A name missing from env is unset for the case, except HOME, which then keeps its real value.
  // HOME mapped to nullopt is what removes it.
  struct Case {
    const char* what;
    Env env;
    std::string socket;
  };
  const Case cases[] = {
      {"the test's own socket", {{"MEROVANE_COORD_SOCKET", "/tmp/x/coord.sock"}},
       "/tmp/x/coord.sock"},
      {"MEROVANE_HOME", {{"MEROVANE_HOME", "/tmp/elsewhere"}, {"HOME", "/tmp/h"}},
       "/tmp/elsewhere/run/coord.sock"},
      {"HOME", {{"HOME", "/tmp/h"}}, "/tmp/h/.merovane/run/coord.sock"},
      {"an empty MEROVANE_HOME", {{"MEROVANE_HOME", ""}, {"HOME", "/tmp/h"}},
       "/tmp/h/.merovane/run/coord.sock"},
      {"no HOME", {{"HOME", std::nullopt}}, passwd_home + "/.merovane/run/coord.sock"},
  };
  const char* names[] = {"MEROVANE_COORD_SOCKET", "MEROVANE_HOME", "HOME"};
  Env saved;
  // The values are copied because a pointer from getenv may not survive the setenv and unsetenv
  // calls below.
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Each of the three names is either set or unset on every call, so nothing carries over from the
  // case before.
  const auto set_all = [&](const Env& env) {
    for (const char* name : names) {
      auto it = env.find(name);
      if (it != env.end() && it->second) {
        ::setenv(name, it->second->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  };
  for (const auto& c : cases) {
    Env env = c.env;
    if (!env.count("HOME")) env["HOME"] = saved["HOME"];
    set_all(env);
    EXPECT_EQ(CoordinatorClient::default_socket_path(), c.socket) << c.what;
  }
  // The environment belongs to the whole process, so it is put back for later tests. The loop uses
  // EXPECT, not ASSERT, so a failed case cannot return before this.
  set_all(saved);
}

}  // namespace
}  // namespace merovane::menubar
