// The multiplex client's packets, and its answers to a scripted master on a Unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/wire/mux_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace merovane::core::wire::mux {
namespace {

using merovane::testing::TempDir;

TEST(SshMuxPacket, NewSessionLayout) {
  const std::string body = new_session_body(7, "m relay-stdio");
  // The explicit length is needed because the literal is full of zero bytes, at which a plain
  // conversion would stop. Ten four-byte fields plus the thirteen characters of the command make
  // 53.
  const std::string want("\x10\x00\x00\x02"   // new session
                         "\x00\x00\x00\x07"   // request id
                         "\x00\x00\x00\x00"   // reserved: empty string
                         "\x00\x00\x00\x00"   // tty
                         "\x00\x00\x00\x00"   // X11
                         "\x00\x00\x00\x00"   // agent
                         "\x00\x00\x00\x00"   // subsystem
                         "\xff\xff\xff\xff"   // no escape character
                         "\x00\x00\x00\x00"   // terminal type: empty
                         "\x00\x00\x00\x0dm relay-stdio",
                         53);
  EXPECT_EQ(body, want);
  // The length prefix is big-endian and doesn't count itself. The literal is split because "a" and
  // "b" are hex digits and would otherwise be read as part of the \x02 escape.
  EXPECT_EQ(frame("ab"), std::string("\x00\x00\x00\x02" "ab", 6));
}

TEST(SshMuxPacket, ReaderStopsAtTheEnd) {
  // The last string is cut short on purpose: its prefix promises nine bytes and only "xy" follows.
  const std::string bytes =
      PacketWriter().u32(5).str("hey").body() + std::string("\x00\x00\x00\x09xy", 6);
  PacketReader r(bytes);
  EXPECT_EQ(r.u32(), 5u);
  EXPECT_EQ(r.str(), "hey");
  EXPECT_EQ(r.str(), std::nullopt);  // claims 9 bytes, holds 2
  const std::string two("\x00\x01", 2);
  // Two bytes can't fill a four-byte integer, so the reader reports nothing rather than a partial
  // value.
  PacketReader short_int(two);
  EXPECT_EQ(short_int.u32(), std::nullopt);
}

// A master stand-in: accepts one connection, reads packets and answers as `script` says.
class ScriptedMaster {
 public:
  using Script = merovane::testing::FakeDaemon::Serve;
  ScriptedMaster(const std::filesystem::path& path, Script script)
      : server_(path, std::move(script)) {}

  // Adds the length prefix, so scripts pass only the packet's fields. A failed write is ignored
  // here and shows up as the client's error instead.
  static void send(int fd, const PacketWriter& p) {
    std::string bytes = frame(p.body());
    (void)!::write(fd, bytes.data(), bytes.size());
  }
  // Reads one packet body. A script reads what the client sent before it closes: closing a
  // Unix socket with unread data resets the peer instead of ending its stream.
  static std::string receive(int fd) {
    // Unsigned bytes matter: a plain char of 0x80 or more could be negative and would spoil the
    // shifts below.
    unsigned char head[4];
    // MSG_WAITALL waits for all four bytes. If the peer closes first the result is an empty
    // string, which a caller can't tell from an empty packet.
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) return {};
    std::uint32_t len = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    std::string body(len, '\0');
    if (len > 0 && ::recv(fd, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return {};
    return body;
  }
  // Takes the three descriptors of a new session and closes them.
  static int take_fds(int fd) {
    int got = 0;
    // Each descriptor travels in its own message with one byte of ordinary data, since a stream
    // socket needs some data to carry it. A failed or ended read stops the loop, and the count
    // tells how many came.
    for (int i = 0; i < 3; ++i) {
      char byte;
      iovec iov{&byte, 1};
      // The CMSG macros read this buffer as a cmsghdr, so it has to be aligned like one. It has
      // room for a single descriptor.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(fd, &msg, 0) != 1) break;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (c && c->cmsg_type == SCM_RIGHTS) {
        int passed;
        // The kernel has opened a new descriptor in this process. Left open, it would keep the
        // client's output pipe alive, and the end-of-output read in the test below would block.
        std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        ::close(passed);
        ++got;
      }
    }
    return got;
  }

 private:
  merovane::testing::FakeDaemon server_;
};

tl::expected<Session, std::string> open_blocking(const std::filesystem::path& sock) {
  asio::io_context ctx;
  // This text survives if the coroutine throws, because the handler stores a result only when
  // there is no exception.
  tl::expected<Session, std::string> out = tl::unexpected(std::string("not run"));
  asio::co_spawn(ctx, open_session(sock, "merovaned relay-stdio"),
                 [&](std::exception_ptr e, tl::expected<Session, std::string> r) {
                   if (!e) out = std::move(r);
                 });
  // Returns once the coroutine has finished and no work is left, so the handler's references to
  // locals are still valid when it runs.
  ctx.run();
  return out;
}

TEST(SshMuxClient, AnswersOfAScriptedMaster) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    std::string error;  // empty: the session opens
  };
  // Both sides send a hello before anything else. The client's is read here, so the next receive
  // gets its new-session packet.
  auto hello = [](int fd) {
    ScriptedMaster::send(fd, PacketWriter().u32(kHello).u32(kVersion));
    return ScriptedMaster::receive(fd);
  };
  const Case cases[] = {
      {"opened",
       [&](int fd) {
         hello(fd);
         ScriptedMaster::receive(fd);
         ScriptedMaster::take_fds(fd);
         // The reply repeats request id 1, the number the client expects for its session, and then
         // gives session id 3, checked further down.
         ScriptedMaster::send(fd, PacketWriter().u32(kSessionOpened).u32(1).u32(3));
       },
       ""},
      {"refused",
       [&](int fd) {
         hello(fd);
         ScriptedMaster::receive(fd);
         ScriptedMaster::take_fds(fd);
         ScriptedMaster::send(fd, PacketWriter().u32(kPermissionDenied).u32(1).str("no sessions"));
       },
       "mux_client: master denied the session: no sessions"},
      {"failed",
       [&](int fd) {
         hello(fd);
         ScriptedMaster::receive(fd);
         ScriptedMaster::take_fds(fd);
         ScriptedMaster::send(fd, PacketWriter().u32(kFailure).u32(1).str("exec refused"));
       },
       "mux_client: master failed the session: exec refused"},
      {"wrong version",
       [&](int fd) {
         ScriptedMaster::receive(fd);
         ScriptedMaster::send(fd, PacketWriter().u32(kHello).u32(3));
       },
       "mux_client: master speaks protocol version 3, expected 4"},
      {"no hello",
       [&](int fd) {
         ScriptedMaster::receive(fd);
         ScriptedMaster::send(fd, PacketWriter().u32(kOk).u32(1));
       },
       "mux_client: master did not say hello"},
      {"closes after our hello", [&](int fd) { ScriptedMaster::receive(fd); },
       "mux_client: read from master failed: master closed the connection"},
      {"oversized packet",
       [&](int fd) {
         ScriptedMaster::receive(fd);
         // The bytes 7f 00 00 00 read as 0x7f000000, which is 2130706432. No body follows, so the
         // client has to reject the packet on its length alone.
         const char head[4] = {0x7f, 0, 0, 0};
         (void)!::write(fd, head, 4);
       },
       "mux_client: master sent a packet of 2130706432 bytes"},
      {"reply to another request",
       [&](int fd) {
         hello(fd);
         ScriptedMaster::receive(fd);
         ScriptedMaster::take_fds(fd);
         // The answer is well formed but names request 9, so the client must not take it as the
         // reply to its own request 1.
         ScriptedMaster::send(fd, PacketWriter().u32(kSessionOpened).u32(9).u32(3));
       },
       "mux_client: reply to the session names request 9, expected 1"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the socket path free of the previous master's socket.
    TempDir t;
    auto sock = t.path() / "cm-test";
    // The master lives only inside this lambda, so it is already destroyed when the results are
    // checked.
    auto session = [&] {
      ScriptedMaster master(sock, c.script);
      return open_blocking(sock);
    }();
    if (c.error.empty()) {
      ASSERT_TRUE(session.has_value()) << c.name << ": " << session.error();
      EXPECT_EQ(session->session_id, 3u);
      // The master took and closed its ends: ours see the end of the remote output.
      char byte;
      EXPECT_EQ(::read(session->stdout_read.get(), &byte, 1), 0) << c.name;
    } else {
      ASSERT_FALSE(session.has_value()) << c.name;
      EXPECT_EQ(session.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace merovane::core::wire::mux
