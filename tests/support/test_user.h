#pragma once

// A throw-away local user for tests that need a second account (an sshd login whose own
// authorized_keys decides, a daemon that runs as someone else): made with useradd, its home a
// fresh temporary directory it owns, removed with userdel when dropped. Needs root.
//
//   TestUser user;
//   ASSERT_TRUE(user.ok()) << user.error();
//   pid_t pid = spawn(user.as_user({"/bin/id"}), make_env(), out, err);

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {

class TestUser {
 public:
  TestUser() {
    static std::atomic<int> counter{0};
    name_ = "mvt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    if (::geteuid() != 0) {
      error_ = "not root";
      return;
    }
    ::chmod(dir_.path().c_str(), 0755);
    // A password of "*" rather than useradd's "!": sshd without PAM refuses locked accounts.
    // The password files take one writer at a time: a test running beside another that adds a
    // user may find them locked for a moment.
    bool added = false;
    for (int attempt = 0; attempt < 20 && !added; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      added = run_shell("useradd -M -s /bin/sh -d " + home().string() + " -p '*' " + name_ +
                        " >/dev/null 2>&1") == 0;
    }
    if (!added) {
      error_ = "useradd failed";
      return;
    }
    created_ = true;
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      error_ = "the new user is not in the password database";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    std::filesystem::create_directories(home());
    chown_tree(home());
  }
  ~TestUser() {
    for (int attempt = 0; created_ && attempt < 20; ++attempt) {
      if (run_shell("userdel " + name_ + " >/dev/null 2>&1") == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return created_ && error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  /// Gives everything under `path` (and `path`) to the user.
  void chown_tree(const std::filesystem::path& path) const {
    run_shell("chown -R " + std::to_string(uid_) + ":" + std::to_string(gid_) + " '" +
              path.string() + "'");
  }
  /// `argv` run as the user (setpriv keeps the process id: the test may signal it by pid).
  std::vector<std::string> as_user(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                 "--regid=" + std::to_string(gid_), "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  TempDir dir_;
  std::string name_;
  std::string error_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace merovane::testing
