// The texts a person reads name the platform the program runs on: the Mac's words stay the
// Mac's, and none of them reaches a Linux user.
#include "core/platform_words.h"

#include <gtest/gtest.h>

#include <vector>

namespace merovane::core::platform {
namespace {

std::vector<std::string_view> texts(const PlatformWords& w) {
  return {w.this_computer,        w.app_update,           w.pid1_sender,
          w.coord_serve_help,     w.coord_install_help,   w.coord_uninstall_help,
          w.worker_uninstall_help, w.worker_uninstall_text};
}

TEST(PlatformWordsTest, LinuxTextsNameNothingOfTheMac) {
  for (std::string_view text : texts(kLinuxWords)) {
    for (std::string_view mac : {"Mac", "launchd", "launchctl", "LaunchAgent", "Finder", ".app",
                                 "Library/", "phase C2"}) {
      EXPECT_EQ(text.find(mac), std::string_view::npos) << mac << " in: " << text;
    }
  }
  EXPECT_FALSE(kLinuxWords.local_network_privacy);
}

TEST(PlatformWordsTest, TheMacKeepsItsOwnWords) {
  EXPECT_EQ(kMacWords.this_computer, "this Mac");
  EXPECT_EQ(kMacWords.app_update, "update Merovane.app");
  EXPECT_EQ(kMacWords.pid1_sender, "launchd (pid 1): bootout, kickstart or shutdown");
  EXPECT_TRUE(kMacWords.local_network_privacy);
}

}  // namespace
}  // namespace merovane::core::platform
