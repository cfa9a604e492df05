/*
 * Exercises the folder that carries signals between processes, from both ends: a listener on a
 * private GLib context, and posts made in this process or by a peer program. The tests turn the
 * context until a handler's counter moves, then compare the counters.
 */
#include "menubar/app_signals.h"

#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "menubar/main_loop.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

TEST(SharedSettingsTest, SignalFromAnotherProcessRunsItsHandler) {
  TempDir dir;
  fs::path signals = dir / "signals";
  GMainContext* context = g_main_context_new();
  {
    // The inner block destroys the listener before the context it was given is unreferenced.
    SignalListener listener(context, signals, "S");
    int quits = 0, checks = 0;
    ASSERT_TRUE(listener.listen(Signal::quitAgent, [&] { ++quits; }));
    ASSERT_TRUE(listener.listen(Signal::checkForUpdates, [&] { ++checks; }));
    struct stat st {};
    ASSERT_EQ(::stat(signals.c_str(), &st), 0);
    // The folder did not exist before: listening created it, open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto r = merovane::testing::run({MENUBAR_PEER_PATH, "post", signals.string(), "S", "quitAgent"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(iterate_until(context, [&] { return quits == 1; }, 20s));
    // Another suite's signal and an unsubscribed one are not heard.
    EXPECT_FALSE(post_signal(signals, "T", Signal::quitAgent));
    EXPECT_FALSE(post_signal(signals, "S", Signal::settings));
    // Posted last, so waiting for it gives the two posts before it time to be wrongly heard.
    EXPECT_FALSE(post_signal(signals, "S", Signal::checkForUpdates));
    EXPECT_TRUE(iterate_until(context, [&] { return checks == 1; }, 20s));
    EXPECT_EQ(quits, 1);
  }
  g_main_context_unref(context);
}

TEST(SharedSettingsTest, SignalFolderOpenToOthersIsRefused) {
  TempDir dir;
  fs::path signals = dir.mkdir("open");
  ::chmod(signals.c_str(), 0755);
  // A returned value is the error; an empty result means the post went through.
  EXPECT_TRUE(post_signal(signals, "S", Signal::quitApp).has_value());
  GMainContext* context = g_main_context_new();
  {
    SignalListener listener(context, signals, "S");
    EXPECT_FALSE(listener.listen(Signal::quitAgent, [] {}));
  }
  g_main_context_unref(context);
  merovane::testing::write_text(dir / "file", "");
  EXPECT_TRUE(prepare_signal_dir(dir / "file").has_value());
}

}  // namespace
}  // namespace merovane::menubar
