/*
 * Drives a multiplexing master process over its local control socket, so that it opens sessions or
 * remote forwards for us. A request runs on a fresh connection: connect, exchange hellos, send one
 * length-prefixed packet, then read until a packet settles it. PacketWriter and PacketReader build
 * and take apart the packet bodies, and Conn adds and strips the length prefix. Opening a session
 * also passes three pipe ends to the master and hands the connection's descriptor to the returned
 * Session. Failures travel as text in tl::expected, and alive_check wraps the same coroutines in a
 * blocking call.
 */
#include "core/wire/mux_client.h"
#include "core/sys/error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace merovane::core::wire::mux {

namespace {

// Makes an Asio operation deliver its error code as the first tuple element instead of throwing,
// which is what lets the callers turn errors into Fail texts.
constexpr auto kMuxTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Socket = asio::local::stream_protocol::socket;
using Fail = tl::unexpected<std::string>;

// One control connection and the packet framing on it.
class Conn {
 public:
  explicit Conn(Socket sock) : sock_(std::move(sock)) {}

  // The body is only viewed, and the coroutine does not start until awaited, so the viewed bytes
  // must live until the co_await completes. Callers passing a temporary therefore await in the
  // same expression.
  asio::awaitable<tl::expected<void, std::string>> send(std::string_view body) {
    // Kept as a local because async_write refers to the buffer without copying it; the coroutine
    // frame holds it across the suspension.
    std::string bytes = frame(body);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(bytes), kMuxTuple);
    if (ec) co_return Fail(fmt::format("mux_client: write to master failed: {}", ec.message()));
    co_return tl::expected<void, std::string>{};
  }

  asio::awaitable<tl::expected<std::string, std::string>> receive() {
    unsigned char head[4];
    auto [ec, n] = co_await asio::async_read(sock_, asio::buffer(head), kMuxTuple);
    if (ec == asio::error::eof) co_return Fail("mux_client: read from master failed: master closed the connection");
    if (ec) co_return Fail(fmt::format("mux_client: read from master failed: {}", ec.message()));
    // The length is big-endian and does not count its own four bytes: 00 00 01 02 announces a body
    // of 258 bytes.
    std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                        (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // Checked before the allocation, so a length field cannot make us reserve more than
    // kMaxPacket. The body stays unread, which leaves the stream out of step, so the connection is
    // of no further use after this error.
    if (len > kMaxPacket) {
      co_return Fail(fmt::format("mux_client: master sent a packet of {} bytes", len));
    }
    // A zero length gives an empty buffer, for which async_read completes at once, and the caller
    // gets an empty body.
    std::string body(len, '\0');
    auto [ec2, n2] = co_await asio::async_read(sock_, asio::buffer(body), kMuxTuple);
    if (ec2) co_return Fail(fmt::format("mux_client: read from master failed: {}", ec2.message()));
    co_return body;
  }

  /// Passes one descriptor with one byte of data, the way the master takes each standard
  /// stream: one descriptor per message.
  tl::expected<void, std::string> send_fd(int fd) {
    // On a stream socket, ancillary data needs at least one byte of ordinary data to travel with;
    // the value sent is just filler.
    char byte = 0;
    iovec iov{&byte, 1};
    // CMSG_FIRSTHDR treats these bytes as a cmsghdr, hence the alignment. CMSG_SPACE includes
    // trailing padding while CMSG_LEN below does not: on 64-bit Linux that is 24 against 20 bytes
    // for one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    for (;;) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which is reported below, instead of
      // a SIGPIPE that would by default kill the process.
      ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n == 1) return {};
      if (n < 0 && errno == EINTR) continue;
      // Asio's asynchronous operations switch the descriptor to non-blocking mode, so a full send
      // buffer shows up here as EAGAIN.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A fresh local socket has room for a byte; wait briefly for it all the same.
        pollfd p{sock_.native_handle(), POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return Fail(fmt::format("mux_client: passing a descriptor to the master failed: {}",
                              sys::errno_text(errno)));
    }
  }

  Socket& socket() { return sock_; }

 private:
  Socket sock_;
};

// Reads a reply's type and request id, and turns the master's refusals into their texts.
tl::expected<PacketReader, std::string> expect_reply(std::string_view body, std::uint32_t want_type,
                                                     std::uint32_t request_id, const char* what) {
  PacketReader r(body);
  auto type = r.u32();
  auto id = r.u32();
  if (!type || !id) return Fail(fmt::format("mux_client: malformed reply to {}", what));
  if (*id != request_id) {
    return Fail(fmt::format("mux_client: reply to {} names request {}, expected {}", what, *id,
                            request_id));
  }
  if (*type == want_type) return r;
  if (*type == kPermissionDenied || *type == kFailure) {
    auto reason = r.str();
    return Fail(fmt::format("mux_client: master {} {}: {}",
                            *type == kPermissionDenied ? "denied" : "failed", what,
                            reason.value_or("(no reason given)")));
  }
  return Fail(fmt::format("mux_client: unexpected reply 0x{:08x} to {}", *type, what));
}

// Returns a connection only once both hellos are exchanged, so callers can send their request
// straight away.
asio::awaitable<tl::expected<Conn, std::string>> connect(const std::filesystem::path& path) {
  auto ex = co_await asio::this_coro::executor;
  Socket sock(ex);
  auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                          kMuxTuple);
  if (ec) {
    co_return Fail(fmt::format("mux_client: Control socket connect({}): {}", path.string(),
                               ec.message()));
  }
  Conn conn(std::move(sock));
  // Both ends say hello; the master's may already be waiting.
  auto sent = co_await conn.send(PacketWriter().u32(kHello).u32(kVersion).body());
  if (!sent) co_return Fail(sent.error());
  auto hello = co_await conn.receive();
  if (!hello) co_return Fail(hello.error());
  PacketReader r(*hello);
  auto type = r.u32();
  auto version = r.u32();
  // An empty optional compares unequal to any value, so a packet too short to hold a type or a
  // version fails these two checks as well; a missing version is then printed as 0.
  if (type != kHello) co_return Fail("mux_client: master did not say hello");
  if (version != kVersion) {
    co_return Fail(fmt::format("mux_client: master speaks protocol version {}, expected {}",
                               version.value_or(0), kVersion));
  }
  co_return conn;
}

struct Pipe {
  sys::UniqueFd read, write;
};

tl::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps a program started by this process from inheriting an end, which would hold the
  // pipe open and delay EOF.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(fmt::format("mux_client: pipe: {}", sys::errno_text(errno)));
  }
  return Pipe{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

}  // namespace

// Emits the high byte first: 258 becomes 00 00 01 02.
PacketWriter& PacketWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) body_ += static_cast<char>((v >> shift) & 0xff);
  return *this;
}

PacketWriter& PacketWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  body_.append(s);
  return *this;
}

// The prefix counts only the body, so an 8-byte body becomes 12 bytes starting 00 00 00 08.
std::string frame(std::string_view body) {
  PacketWriter out;
  out.u32(static_cast<std::uint32_t>(body.size()));
  return out.body() + std::string(body);
}

// With fewer than four bytes left it returns nothing and consumes nothing.
std::optional<std::uint32_t> PacketReader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte 0xff would otherwise widen to
  // 0xffffffff and overwrite the higher bytes already gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[static_cast<size_t>(i)]);
  rest_.remove_prefix(4);
  return v;
}

// The announced length is compared with what remains before anything is copied. When the text is
// cut short, the four length bytes have already been consumed, so the reader should not be used
// further.
std::optional<std::string> PacketReader::str() {
  auto len = u32();
  if (!len || rest_.size() < *len) return std::nullopt;
  std::string s(rest_.substr(0, *len));
  rest_.remove_prefix(*len);
  return s;
}

// Fields carry no tags and are known by position alone, so their order and widths must stay as
// they are, including those sent as zero or empty.
std::string new_session_body(std::uint32_t request_id, std::string_view command) {
  return PacketWriter()
      .u32(kNewSession)
      .u32(request_id)
      .str("")      // reserved
      .u32(0)       // want tty
      .u32(0)       // want X11 forwarding
      .u32(0)       // want agent forwarding
      .u32(0)       // subsystem
      .u32(kNoEscape)
      .str("")      // terminal type
      .str(command)
      .body();
}

// The parameters are taken by value because the coroutine starts only when awaited and then
// suspends; references could outlive what they name.
asio::awaitable<tl::expected<Session, std::string>> open_session(std::filesystem::path socket,
                                                                 std::string command) {
  auto conn = co_await connect(socket);
  if (!conn) co_return Fail(conn.error());

  auto in = make_pipe();
  if (!in) co_return Fail(in.error());
  auto out = make_pipe();
  if (!out) co_return Fail(out.error());
  auto err = make_pipe();
  if (!err) co_return Fail(err.error());

  // A constant id is enough, since this connection carries just one request.
  constexpr std::uint32_t kRequest = 1;
  auto sent = co_await conn->send(new_session_body(kRequest, command));
  if (!sent) co_return Fail(sent.error());
  // These descriptors follow the request packet, and only their order, stdin, stdout, stderr,
  // tells them apart. The master gets the opposite end of each pipe from the one we keep: it reads
  // stdin and writes the other two.
  for (int fd : {in->read.get(), out->write.get(), err->write.get()}) {
    auto passed = conn->send_fd(fd);
    if (!passed) co_return Fail(passed.error());
  }
  // The master holds its own copies now; ours would keep the pipes from ever reaching EOF.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  for (;;) {
    auto body = co_await conn->receive();
    if (!body) co_return Fail(body.error());
    PacketReader peek(*body);
    auto type = peek.u32();
    // Only a reply to our request settles it; a master may speak of other things first.
    if (type != kSessionOpened && type != kPermissionDenied && type != kFailure) continue;
    auto reply = expect_reply(*body, kSessionOpened, kRequest, "the session");
    if (!reply) co_return Fail(reply.error());
    auto session_id = reply->u32();
    if (!session_id) co_return Fail("mux_client: malformed reply to the session");
    Session s;
    s.stdin_write = std::move(in->write);
    s.stdout_read = std::move(out->read);
    s.stderr_read = std::move(err->read);
    // release() takes the descriptor away from the Asio socket; otherwise destroying conn on
    // return would close the connection that the Session is meant to hold.
    s.control.reset(conn->socket().release());
    s.session_id = *session_id;
    co_return s;
  }
}

std::string forward_body(std::uint32_t type, std::uint32_t request_id, const RemoteForward& fwd) {
  return PacketWriter()
      .u32(type)
      .u32(request_id)
      .u32(kForwardRemote)
      .str(fwd.listen_host)
      .u32(fwd.listen_port)
      .str(fwd.connect_host)
      .u32(fwd.connect_port)
      .body();
}

namespace {

// Shared by opening and cancelling, which differ only in the packet type and the wording of
// errors. The what pointer is used after suspensions, so it must outlive the coroutine; both
// callers pass literals.
asio::awaitable<tl::expected<void, std::string>> forward_request(std::filesystem::path socket,
                                                                 std::uint32_t type,
                                                                 RemoteForward fwd,
                                                                 const char* what) {
  auto conn = co_await connect(socket);
  if (!conn) co_return Fail(conn.error());
  constexpr std::uint32_t kRequest = 1;
  auto sent = co_await conn->send(forward_body(type, kRequest, fwd));
  if (!sent) co_return Fail(sent.error());
  for (;;) {
    auto body = co_await conn->receive();
    if (!body) co_return Fail(body.error());
    PacketReader peek(*body);
    auto reply_type = peek.u32();
    if (reply_type != kOk && reply_type != kRemotePort && reply_type != kPermissionDenied &&
        reply_type != kFailure) {
      continue;
    }
    // Two reply types count as success. A refusal goes in with kOk as the wanted type, does not
    // match it, and so reaches the branch of expect_reply that extracts the reason. Whatever
    // follows the id in a successful reply is left unread.
    const std::uint32_t want = reply_type == kRemotePort ? kRemotePort : kOk;
    auto reply = expect_reply(*body, want, kRequest, what);
    if (!reply) co_return Fail(reply.error());
    co_return tl::expected<void, std::string>{};
  }
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> open_forward(std::filesystem::path socket,
                                                              RemoteForward fwd) {
  co_return co_await forward_request(std::move(socket), kOpenForward, std::move(fwd),
                                     "the forward");
}

asio::awaitable<tl::expected<void, std::string>> close_forward(std::filesystem::path socket,
                                                               RemoteForward fwd) {
  co_return co_await forward_request(std::move(socket), kCloseForward, std::move(fwd),
                                     "the forward's cancellation");
}

// Blocks the calling thread until the exchange ends, using a private io_context so no running
// event loop is needed. Unlike the session and forward loops, it takes the first packet after the
// hello as the answer, and another type is an error. The value returned is the number the master
// sends after the request id.
tl::expected<std::uint32_t, std::string> alive_check(const std::filesystem::path& socket) {
  asio::io_context ctx;
  tl::expected<std::uint32_t, std::string> result = Fail("mux_client: alive check abandoned");
  // Captures nothing and takes the path by value, so the coroutine frame owns all it needs while
  // suspended.
  auto run = [](std::filesystem::path path) -> asio::awaitable<tl::expected<std::uint32_t, std::string>> {
    auto conn = co_await connect(path);
    if (!conn) co_return Fail(conn.error());
    auto sent = co_await conn->send(PacketWriter().u32(kAliveCheck).u32(1).body());
    if (!sent) co_return Fail(sent.error());
    auto body = co_await conn->receive();
    if (!body) co_return Fail(body.error());
    auto reply = expect_reply(*body, kAlive, 1, "the alive check");
    if (!reply) co_return Fail(reply.error());
    auto pid = reply->u32();
    if (!pid) co_return Fail("mux_client: malformed reply to the alive check");
    co_return *pid;
  };
  asio::co_spawn(ctx, run(socket), [&](std::exception_ptr e, tl::expected<std::uint32_t, std::string> r) {
    // If an exception escaped the coroutine, result keeps its initial text and the caller sees an
    // error, not a throw. Capturing result by reference works because run() below finishes before
    // this function returns.
    if (!e) result = std::move(r);
  });
  ctx.run();
  return result;
}

}  // namespace merovane::core::wire::mux
