#pragma once

// Loopback ports for tests that run side by side. A port that was merely free a moment ago can be
// taken by another test program before this one binds it (two fabric tests once forwarded the
// same port and read each other's pages), so every port handed out here is also reserved: a file
// per port under /tmp/mv-ports.<uid>, flock'ed by this program until it exits. Ports come from
// below the kernel's ephemeral range, so outgoing connections (ssh, probes) never sit on them.
// Header-only, with no dependency on the project's libraries.
//
//   std::uint16_t lo = reserve_ports(3);   // lo, lo+1, lo+2: free, and no other test gets them
//   ASSERT_NE(lo, 0);

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace merovane::testing {

namespace ports_detail {

inline constexpr int kLowest = 20000;
inline constexpr int kHighest = 32767;  // the default ephemeral range starts at 32768

/// True when `port` on 127.0.0.1 can be bound right now.
inline bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// The reservation's lock on `port`, or -1 when another program (or this one) holds it.
inline int claim(const std::string& dir, int port) {
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ports_detail

/// `n` consecutive ports on 127.0.0.1 that nothing listens on now and that no other test program
/// (nor an earlier call in this one) was given while it runs; 0 when none were found.
inline std::uint16_t reserve_ports(int n) {
  static std::mutex mu;
  static std::vector<int> held;  // released when the program exits
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(::time(nullptr)));
  std::lock_guard<std::mutex> lock(mu);
  const std::string dir = "/tmp/mv-ports." + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return 0;
  const int span = ports_detail::kHighest - ports_detail::kLowest + 1 - n;
  if (n < 1 || span <= 0) return 0;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int base = ports_detail::kLowest + static_cast<int>(rng() % static_cast<unsigned>(span));
    std::vector<int> mine;
    bool all = true;
    for (int i = 0; i < n && all; ++i) {
      const int fd = ports_detail::claim(dir, base + i);
      all = fd >= 0 && ports_detail::bindable(base + i);
      if (fd >= 0) mine.push_back(fd);
    }
    if (all) {
      held.insert(held.end(), mine.begin(), mine.end());
      return static_cast<std::uint16_t>(base);
    }
    for (int fd : mine) ::close(fd);
  }
  return 0;
}

}  // namespace merovane::testing
