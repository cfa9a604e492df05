#pragma once

// A real OpenSSH server on 127.0.0.1 for tests: a temporary host key, a temporary client key in
// its authorized_keys, a free port, and nothing outside its own temporary directory. Header-only
// so that any test binary can use it.
//
//   SshdFixture sshd;                       // starts /usr/sbin/sshd -D -e
//   ASSERT_TRUE(sshd.ok()) << sshd.error();
//   sshd.install_client(home);              // id_ed25519 and a known_hosts pin in `home`
//
// Run as root: the sessions log in as the current user, which the config permits on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/login_shell.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {

/// A home layout with the given home and run directories (state and logs inside the home).
inline core::paths::Paths home_layout(const std::filesystem::path& home,
                                      const std::filesystem::path& run) {
  return core::paths::Paths{home, home / "state", home / "logs", run};
}

/// A port on 127.0.0.1 that nothing listens on now, reserved for this test program (-1 when
/// none was found).
inline int free_loopback_port() {
  const std::uint16_t port = reserve_ports(1);
  return port == 0 ? -1 : port;
}

inline bool loopback_port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// Options of a test sshd.
struct SshdOptions {
  /// Extra environment for every session ("NAME=VALUE", sshd's SetEnv); HOME is always set to a
  /// directory of the fixture's own.
  std::vector<std::string> session_env;
  /// More sshd_config lines.
  std::vector<std::string> extra_config;
  /// The AuthorizedKeysFile setting; empty: the fixture's own file holding the client key.
  /// "%h/.ssh/authorized_keys" lets each user's own file decide, as on a real worker.
  std::string authorized_keys_file{};
  /// Give sessions HOME in the fixture's directory; false leaves HOME to sshd (the user's
  /// home from the password database).
  bool own_session_home = true;
};

class SshdFixture {
 public:
  explicit SshdFixture(SshdOptions options = {}) { start(options); }
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;
  ~SshdFixture() { stop(); }

  bool ok() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  /// The client's private key; its public half is in the server's authorized_keys.
  std::filesystem::path client_key() const { return dir() / "client_key"; }
  /// The client's public key line ("type body comment").
  std::string client_public_key() const {
    std::string line = slurp(dir() / "client_key.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  /// The server's host key as "type body".
  std::string host_key() const {
    std::istringstream in(slurp(dir() / "host_key.pub"));
    std::string type, body;
    in >> type >> body;
    return type + " " + body;
  }
  /// A different key of the same type, for "wrong pin" cases.
  std::string other_key() const {
    std::istringstream in(slurp(dir() / "other_key.pub"));
    std::string type, body;
    in >> type >> body;
    return type + " " + body;
  }
  /// sshd's own error output so far (-e), for failure messages.
  std::string log() const { return slurp(dir() / "sshd.log"); }

  /// Puts the client key at `home`/id_ed25519 and, when `pin_as` is given, a known_hosts line
  /// pinning the server's key under that name.
  void install_client(const std::filesystem::path& home, const std::string& pin_as = {}) const {
    std::filesystem::create_directories(home);
    std::filesystem::copy_file(client_key(), home / "id_ed25519",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(home / "id_ed25519", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    if (!pin_as.empty()) write_text(home / "known_hosts", pin_as + " " + host_key() + "\n");
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start(const SshdOptions& options) {
    if (dir().empty()) {
      error_ = "mkdtemp failed";
      return;
    }
    const std::string d = dir().string();
    // sshd refuses to start without its privilege separation directory.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    if (run_shell("ssh-keygen -q -t ed25519 -N '' -C test-host -f " + d + "/host_key") != 0 ||
        run_shell("ssh-keygen -q -t ed25519 -N '' -C test-other -f " + d + "/other_key") != 0 ||
        run_shell("ssh-keygen -q -t ed25519 -N '' -C test-client -f " + d + "/client_key") != 0) {
      error_ = "ssh-keygen failed";
      return;
    }
    std::filesystem::copy_file(dir() / "client_key.pub", dir() / "authorized_keys");
    std::filesystem::create_directories(dir() / "session-home");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      std::ostringstream cfg;
      cfg << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << "HostKey " << d << "/host_key\n"
          << "PidFile none\n"
          << "AuthorizedKeysFile "
          << (options.authorized_keys_file.empty() ? d + "/authorized_keys"
                                                    : options.authorized_keys_file)
          << "\n"
          << "StrictModes no\n"
          << "UsePAM no\n"
          << "PermitRootLogin prohibit-password\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "PrintMotd no\n"
          << "UseDNS no\n"
          << "LogLevel VERBOSE\n";
      // Sessions get a home of their own: a login shell would otherwise read the real user's
      // start-up files, which may take seconds on a developer's machine.
      std::vector<std::string> env = options.session_env;
      if (options.own_session_home) env.insert(env.begin(), "HOME=" + d + "/session-home");
      // sshd sets SHELL from the password database: a daemon a session starts would capture the
      // machine's own login shell.
      const bool shell_given = std::any_of(
          env.begin(), env.end(), [](const std::string& e) { return e.starts_with("SHELL="); });
      if (!shell_given) env.push_back("SHELL=" + quick_login_shell());
      if (!env.empty()) {
        cfg << "SetEnv";
        for (const auto& e : env) cfg << " " << e;
        cfg << "\n";
      }
      for (const auto& l : options.extra_config) cfg << l << "\n";
      write_text(dir() / "sshd_config", cfg.str());

      StartOptions o;
      o.stdout_path = "/dev/null";
      o.stderr_path = dir() / "sshd.log";
      pid_t pid = start_process({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, o);
      if (pid < 0) {
        error_ = "cannot start /usr/sbin/sshd";
        return;
      }
      pid_ = pid;
      bool listening = false;
      eventually(
          [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
              pid_ = -1;
              return true;  // it died: most likely the port was taken meanwhile
            }
            return listening = loopback_port_answers(port_);
          },
          std::chrono::seconds(10), std::chrono::milliseconds(20));
      if (listening) return;
      if (pid_ > 0) {
        error_ = "sshd did not start listening: " + log();
        return;
      }
    }
    error_ = "sshd did not start: " + log();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = -1;
  std::string error_;
};

}  // namespace merovane::testing
