// The control codec on real messages, and client_hello against a scripted daemon: every outcome
// of the handshake, the coordinator's acceptance rule, and the exchange with a real child process.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/wire/asio_stream.h"
#include "core/wire/exec_wire.h"
#include "core/wire/handshake.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::wire {
namespace {

namespace ctl = proto::control;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;
using handshake::Agreed;
using handshake::HandshakeError;
using proto::version::ProtoRange;

// Encodes one message as a complete frame. The check is EXPECT, not ASSERT, because gtest's ASSERT
// macros return without a value and this function must return one; after a failure the caller goes
// on with whatever the encoder left in `out`.
Bytes frame_of(const ctl::Control& m) {
  Bytes out;
  auto ok = codec::encode_control(m, out);
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

// Pins the exact bytes of one message in both directions, so a change of the encoding shows here
// even when encoder and decoder still agree with each other.
TEST(ControlCodec, PingExampleRoundTrips) {
  const Bytes payload = {0x83, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0xa5, 0x6e, 0x6f, 0x6e,
                         0x63, 0x65, 0x07, 0xa5, 0x74, 0x73, 0x5f, 0x6d, 0x73, 0xcd, 0x01, 0x2c};
  // The frame header is a four-byte big-endian length and one channel byte, 0 for control. The
  // length counts the channel byte too: 24 payload bytes plus 1 is 25, or 0x19. `decode_control`
  // below gets the payload without this header.
  Bytes expected = {0x00, 0x00, 0x00, 0x19, 0x00};
  expected.insert(expected.end(), payload.begin(), payload.end());
  Bytes out = {0xee};  // earlier bytes stay
  ASSERT_TRUE(codec::encode_control(ctl::Ping{.nonce = 7, .ts_ms = 300}, out));
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), expected);
  auto back = codec::decode_control(payload);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ctl::Control(ctl::Ping{.nonce = 7, .ts_ms = 300}));
  // Any truncation is a decode error, never a crash or a different message.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    // The loop starts at n = 0, so empty input is covered along with every cut through a header, a
    // key or a value.
    auto cut = codec::decode_control(std::span(payload).first(n));
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error().kind, WireError::Kind::Decode);
    // `rfind` with start position 0 can match only at the beginning, so this is a starts-with
    // test.
    EXPECT_EQ(cut.error().text().rfind("control decode failed: ", 0), 0u);
  }
}

// Finds the longest error text that still fits a payload, then shows that it encodes and that one
// character more is refused.
TEST(ControlCodec, LargestMessage) {
  auto error_of = [](std::size_t len) {
    return ctl::Control(ctl::Error{.code = {}, .message = std::string(len, 'm'), .job_id = {}});
  };
  // Measures what the message costs besides its text. That cost depends on how many bytes the
  // text's length takes, so the probe has to be of the same order as the limit; a short probe
  // would give an overhead too small. The ASSERT below confirms that the sum comes out exactly at
  // the limit.
  const std::size_t probe = 1000000;
  const std::size_t overhead = ctl::write_control(error_of(probe)).size() - probe;
  const std::size_t largest = proto::frame::kMaxPayload - overhead;
  ASSERT_EQ(ctl::write_control(error_of(largest)).size(), proto::frame::kMaxPayload);
  Bytes out;
  EXPECT_TRUE(codec::encode_control(error_of(largest), out));
  // The 5 bytes on top of the payload are the four length bytes and the channel byte.
  EXPECT_EQ(out.size(), proto::frame::kMaxPayload + 5);
  Bytes untouched = {1, 2};
  auto too_long = codec::encode_control(error_of(largest + 1), untouched);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(),
            WireError::from_frame(proto::error::FrameError::too_long(1048577)));
  // A refused message must leave the caller's buffer as it was, with no half-written frame behind
  // the earlier bytes.
  EXPECT_EQ(untouched, (Bytes{1, 2}));
}

// The daemon's side, scripted: read the hello frame, then write `reply` and maybe close.
asio::awaitable<void> scripted_daemon(Socket* peer, Bytes reply, bool close, Bytes* hello) {
  std::array<std::uint8_t, 4> len{};
  co_await asio::async_read(*peer, asio::buffer(len), asio::use_awaitable);
  // Assembles the big-endian length, so 00 00 00 19 asks for 25 bytes, the first of which is the
  // channel byte. Each byte is widened before its shift because it would otherwise be promoted to
  // int, where shifting a large value by 24 does not fit.
  Bytes body((std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
             (std::size_t{len[2]} << 8) | len[3]);
  co_await asio::async_read(*peer, asio::buffer(body), asio::use_awaitable);
  *hello = std::move(body);
  // An empty reply skips the write, which leaves the client with either silence or, with `close`,
  // an end of stream.
  if (!reply.empty()) co_await asio::async_write(*peer, asio::buffer(reply), asio::use_awaitable);
  // Shuts down just the sending direction: the client reads the end of the stream while the socket
  // itself stays open until the test closes it.
  if (close) peer->shutdown(Socket::shutdown_send);
}

// What the client side saw. An unset `result` means that the handshake did not return within the
// time limit, which is different from a handshake that returned an error; tests therefore assert
// the outer optional first and then look at the `expected` inside.
struct Outcome {
  std::optional<tl::expected<Agreed, HandshakeError>> result;
  std::optional<ctl::Control> hello;
  std::optional<ControlItem> next;  // the item after the welcome, when asked for
};

// Runs the handshake and stores its result through `out`. The pointers must stay valid until this
// coroutine has ended. It stops the io_context itself, since other operations may still be waiting
// on the socket and `run_for` would otherwise last its full limit.
asio::awaitable<void> client(MuxHandle mux, IncomingChannels* in, ProtoRange ours, bool want_next,
                             Outcome* out, asio::io_context* io) {
  // The three strings are the ones the welcome test expects to find again in the decoded hello.
  auto r = co_await handshake::client_hello(mux, *in, "coord-mac", "0.1.0", "air-7", ours);
  out->result = std::move(r);
  // Asked for only when a second message was sent; with nothing more to come, this receive would
  // wait until the channel closes.
  if (want_next) out->next = co_await in->control.receive();
  io->stop();
}

// Completion handler that drops a coroutine's exception. Reads and writes with `use_awaitable`
// throw when the socket ends early; the tests judge by the outcome fields, so such an end shows up
// as a field left unset.
void ignore_end(std::exception_ptr) {}

// Plays one handshake over a connected socket pair and returns what both sides saw. The scripted
// side sends `raw` first and then the encoded `replies`, all in a single write, so messages behind
// the welcome can reach the client together with it.
Outcome run_handshake(std::vector<ctl::Control> replies, bool close, ProtoRange ours = {1, 1},
                      Bytes raw = {}) {
  asio::io_context io;
  Socket ours_end(io), daemon(io);
  asio::local::connect_pair(ours_end, daemon);
  // The stream takes over the client's end of the pair; `daemon` stays here because the scripted
  // side works on it by pointer.
  auto [mux, incoming] = mux::spawn(std::make_shared<SocketStream<Socket>>(std::move(ours_end)));
  Bytes reply = std::move(raw);
  for (const auto& m : replies) {
    Bytes f = frame_of(m);
    reply.insert(reply.end(), f.begin(), f.end());
  }
  Outcome out;
  Bytes hello;
  asio::co_spawn(io, scripted_daemon(&daemon, reply, close, &hello), ignore_end);
  // With {welcome, heartbeat} the size is 2 and the client also fetches the next item; with one
  // reply, or with `raw` alone, it stops after the handshake.
  asio::co_spawn(io, client(mux, &incoming, ours, replies.size() > 1, &out, &io), ignore_end);
  // A handshake that hangs ends here with `result` unset, so the test fails instead of blocking
  // the run.
  io.run_for(std::chrono::seconds(20));
  // The captured body starts with the channel byte, so the payload begins at index 1. A hello on
  // another channel, or one that does not decode, leaves `out.hello` empty and the caller's
  // assertion fails.
  if (!hello.empty() && hello[0] == 0) {
    auto decoded = codec::decode_control(std::span(hello).subspan(1));
    if (decoded) out.hello = *decoded;
  }
  // End the connection so nothing waits when the io_context goes.
  mux.reset();
  incoming.control.close();
  incoming.data.close();
  daemon.close();
  // The client stopped the context, and a stopped context returns from `run_for` at once. After
  // the restart, the cancelled operations get to finish while the locals their coroutines point to
  // still exist; the call returns early when no work is left.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return out;
}

// A daemon's welcome with the given range. `build` stays unset, so tests can check that an absent
// build arrives as absent, or fill it in themselves.
ctl::Welcome welcome(ProtoRange range) {
  ctl::Welcome w;
  w.worker_id = "box";
  w.worker_version = "0.1.0";
  w.proto = range;
  w.os = "linux";
  w.arch = "x86_64";
  return w;
}

// The ranges 1..1 and 1..3 share just version 1, which must be the agreed one. The heartbeat sent
// right behind the welcome must not be swallowed by the handshake but be the next item on the
// control channel.
TEST(ClientHello, WelcomeNegotiatesAndLeavesTheRestQueued) {
  ctl::Heartbeat hb;
  hb.seq = 1;
  Outcome out = run_handshake({welcome({1, 3}), hb}, false);
  ASSERT_TRUE(out.result && *out.result) << out.result->error().text();
  EXPECT_EQ((*out.result)->version, 1u);
  EXPECT_EQ((*out.result)->welcome, welcome({1, 3}));
  EXPECT_FALSE((*out.result)->welcome.build);
  ASSERT_TRUE(out.hello);
  EXPECT_EQ(*out.hello, ctl::Control(ctl::Hello{.client_id = "coord-mac",
                                                .client_version = "0.1.0",
                                                .proto = {1, 1},
                                                .resume_token = std::nullopt,
                                                .air_id = "air-7"}));
  // Two layers: the optional is empty when the channel has ended, and an item without a value
  // carries a wire error.
  ASSERT_TRUE(out.next && *out.next);
  EXPECT_EQ(**out.next, ctl::Control(hb));
}

// Each case is a first answer that must end the handshake with an error of its own kind and text.
// The client speaks 1..1 throughout, so a welcome for 2..3 has no version in common with it.
TEST(ClientHello, Failures) {
  ctl::Error refusal;
  refusal.code = proto::error::MachineCode::admission_paused;
  refusal.message = "this machine is paused - resume it with merovaned resume";
  refusal.job_id = "j-1";
  struct Case {
    const char* name;
    std::vector<ctl::Control> replies;
    bool close;
    HandshakeError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"error first", {refusal}, false, HandshakeError::Kind::PeerRefused,
       "peer refused: this machine is paused - resume it with merovaned resume"},
      {"heartbeat first", {ctl::Heartbeat{}}, false, HandshakeError::Kind::UnexpectedFirst,
       "unexpected first message from peer"},
      {"ping first", {ctl::Ping{.nonce = 1, .ts_ms = 2}}, false,
       HandshakeError::Kind::UnexpectedFirst, "unexpected first message from peer"},
      {"closed without answer", {}, true, HandshakeError::Kind::Wire, "peer closed the connection"},
      {"ranges apart", {welcome({2, 3})}, false, HandshakeError::Kind::NoOverlap,
       "protocol ranges do not intersect: ours 1..1, peer 2..3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run_handshake(c.replies, c.close);
    // Separates a handshake that never returned from one that failed, which is what the next line
    // asks for.
    ASSERT_TRUE(out.result);
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().kind, c.kind);
    EXPECT_EQ(out.result->error().text(), c.text);
  }
}

// A welcome whose build lacks built_at fails to decode, and the handshake says so.
TEST(ClientHello, UndecodableWelcomeIsAWireError) {
  ctl::Welcome w = welcome({1, 1});
  // All four entries are filled in, with a one-character `built_at`, so that its encoded bytes
  // form a short pattern that can be found and cut out below.
  w.build = ctl::BuildId{.semver = "1.2.3", .commit = "c0ffee1", .built_at = "X", .dirty = false};
  Bytes payload = ctl::write_control(w);
  // The encoded key and value, each behind its MessagePack string header: 0xa8 for eight bytes,
  // 0xa1 for one. The literal is split after \xa8 because the `b` that follows is itself a hex
  // digit and would be read as part of the escape.
  const std::string drop = "\xa8" "built_at" "\xa1" "X";
  const std::string before = "\x84\xa6semver";
  std::string text(payload.begin(), payload.end());
  const auto at = text.find(drop);
  const auto head = text.find(before);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(head, std::string::npos);
  text.erase(at, drop.size());
  // The build map announced four entries (0x84) and now holds three. Without this change the
  // decoder would look for a fourth entry and fail for another reason than the missing field.
  // `head` is still right after the erase, as the map's start lies before the part cut out.
  text[head] = '\x83';
  Bytes raw;
  ASSERT_TRUE(proto::frame::encode(0, Bytes(text.begin(), text.end()), raw));
  Outcome out = run_handshake({}, false, {1, 1}, raw);
  ASSERT_TRUE(out.result && !*out.result);
  EXPECT_EQ(out.result->error().kind, HandshakeError::Kind::Wire);
  EXPECT_EQ(out.result->error().wire.kind, WireError::Kind::Decode);
  EXPECT_EQ(out.result->error().text(), "control decode failed: missing field `built_at`");
}

// The coordinator's rule after the handshake: it speaks 1..1.
TEST(ClientHello, AcceptanceRule) {
  // One worker range, whether the handshake itself succeeds with it, and the refusal the
  // coordinator then words. The two can differ: 1..2 overlaps 1..1, so the handshake agrees on
  // version 1, but the maximum 2 is above the coordinator's 1 and the worker is refused all the
  // same.
  struct Case {
    ProtoRange worker;
    bool handshake_ok;
    const char* refusal;  // null: accepted with version 1
  };
  const Case cases[] = {
      {{1, 1}, true, nullptr},
      {{1, 2}, true,
       "worker speaks protocol 2 > coordinator maximum 1. Update the COORDINATOR first (merovane "
       "self-update), then the workers."},
      {{0, 0}, false, "worker protocol 0..0 < coordinator minimum 1. Run: merovane update <worker>"},
      {{2, 3}, false,
       "worker speaks protocol 3 > coordinator maximum 1. Update the COORDINATOR first (merovane "
       "self-update), then the workers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker.max);
    Outcome out = run_handshake({welcome(c.worker)}, false);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->has_value(), c.handshake_ok);
    // The worker's range is available either way: from the welcome after a success, from the error
    // after a failed overlap. That lets one rule produce the message for both.
    const ProtoRange peer =
        *out.result ? (*out.result)->welcome.proto : out.result->error().peer;
    auto accepted = proto::version::accept_worker({1, 1}, peer);
    if (c.refusal) {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error(), c.refusal);
    } else {
      ASSERT_TRUE(accepted);
      EXPECT_EQ(*accepted, 1u);
    }
  }
}

// Client side of the child process test: logs the agreement, then every control item until the
// channel ends. It takes the handle by value and the test moves its own in, so the reset below
// gives up the handle the test had.
asio::awaitable<void> exchange(MuxHandle mux, IncomingChannels* in, std::vector<std::string>* log) {
  auto agreed = co_await handshake::client_hello(mux, *in, "coord-mac", "0.1.0", std::nullopt, {1, 1});
  if (!agreed) {
    log->push_back(agreed.error().text());
    co_return;
  }
  log->push_back("welcome " + agreed->welcome.worker_id + " v" + std::to_string(agreed->version));
  // This has to come before the loop. The loop ends when the child's output ends, and the child
  // exits only after its input has ended; in the other order each would wait for the other.
  mux.reset();  // the child reads the end of its input and exits
  for (;;) {
    auto item = co_await in->control.receive();
    if (!item) break;
    // An error item is logged and the loop goes on; it is the following receive, which yields
    // nothing, that ends it.
    if (!*item) {
      log->push_back(item->error().text());
    } else if (auto* hb = std::get_if<ctl::Heartbeat>(&**item)) {
      log->push_back("heartbeat " + std::to_string(hb->seq));
    }
  }
}

// A real child plays the daemon: it takes the hello, answers with a welcome and a heartbeat, and
// exits when its input ends.
TEST(ClientHello, ExchangeWithAChildProcess) {
  merovane::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  ctl::Heartbeat hb;
  hb.seq = 42;
  Bytes reply = frame_of(welcome({1, 1}));
  Bytes hb_frame = frame_of(hb);
  reply.insert(reply.end(), hb_frame.begin(), hb_frame.end());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child can read it.
  std::ofstream(dir / "reply.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(reply.data()), static_cast<std::streamsize>(reply.size()));
  // Must encode to exactly what `exchange` sends, no air id included, since its size tells the
  // child how many bytes to take. With a size too large, `head` would wait for bytes that do not
  // come.
  const Bytes hello = frame_of(ctl::Hello{.client_id = "coord-mac", .client_version = "0.1.0",
                                          .proto = {1, 1}, .resume_token = {}, .air_id = {}});
  // The first argument after the script becomes `$0`, here the directory. The child saves the
  // hello, sends the prepared reply, and the last `cat` keeps it alive until its input ends.
  const std::string script = "head -c " + std::to_string(hello.size()) +
                             " > \"$0/hello.bin\" && cat \"$0/reply.bin\" && cat > /dev/null";

  asio::io_context io;
  auto wire = ExecWire::spawn(io.get_executor(), "sh", {"-c", script, dir.string()});
  ASSERT_TRUE(wire) << wire.error().text();
  // Read now because the wire is moved into the mux on the next line.
  const pid_t pid = (*wire)->pid();
  auto [mux, incoming] = mux::spawn(std::shared_ptr<ByteStream>(std::move(*wire)));
  std::vector<std::string> log;
  asio::co_spawn(io, exchange(std::move(mux), &incoming, &log), asio::detached);
  // Nothing stops this context: the call returns when all work has run out, or at the limit if the
  // child hangs.
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(log, (std::vector<std::string>{"welcome box v1", "heartbeat 42",
                                           "peer closed the connection"}));
  std::ifstream got(dir / "hello.bin", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(got), {}), hello);
  errno = 0;
  // Signal 0 delivers nothing and merely asks whether the pid exists. A child that had exited
  // without being waited for would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
  std::filesystem::remove_all(dir);
}


// The server half against a client that sends `sent` (prefaces, hellos, anything) and then
// reads what comes back.
struct ServerOutcome {
  std::optional<tl::expected<handshake::Hello, HandshakeError>> result;
  std::optional<ctl::Control> answer;  // the first message the client got
};

// `running` counts the two sides still at work, and the last to finish stops the context. Stopping
// at the first could cut off the client before it has read the answer. A plain int will do, as
// both coroutines run on the one thread that calls `run_for`.
asio::awaitable<void> server_side(MuxHandle mux, IncomingChannels* in, handshake::HelloCheck check,
                                  ServerOutcome* out, int* running, asio::io_context* io) {
  ctl::Welcome w = welcome({0, 0});  // the server puts its own range in
  auto r = co_await handshake::server_hello(mux, *in, ProtoRange{1, 1}, std::move(w),
                                            std::move(check));
  out->result = std::move(r);
  if (--*running == 0) io->stop();
}

/// Sends `sent`, then (when `answered`) reads the first message back.
asio::awaitable<void> client_side(MuxHandle mux, IncomingChannels* in,
                                  std::vector<ctl::Control> sent, bool answered,
                                  ServerOutcome* out, int* running, asio::io_context* io) {
  for (auto& m : sent) {
    auto ok = co_await mux.send_control(std::move(m));
    // A failed send ends the sending but not the coroutine: an answer may still be there to read,
    // and the count below must go down in any case.
    if (!ok) break;
  }
  // Read only where an answer is expected; the receive would otherwise wait for a message the
  // server does not send.
  if (answered) {
    auto first = co_await in->control.receive();
    if (first && *first) out->answer = std::move(**first);
  }
  if (--*running == 0) io->stop();
}

// Puts a mux on each end of a socket pair, so that real encoders and decoders work on both sides.
// The teardown follows `run_handshake`: drop the handles, close the channels, then run the
// restarted context so that pending operations finish before the locals go.
ServerOutcome run_server_handshake(std::vector<ctl::Control> sent, bool answered,
                                   handshake::HelloCheck check = {}) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto [server, server_in] = mux::spawn(std::make_shared<SocketStream<Socket>>(std::move(a)));
  auto [client, client_in] = mux::spawn(std::make_shared<SocketStream<Socket>>(std::move(b)));
  ServerOutcome out;
  int running = 2;
  asio::co_spawn(io, server_side(server, &server_in, std::move(check), &out, &running, &io),
                 ignore_end);
  asio::co_spawn(io,
                 client_side(client, &client_in, std::move(sent), answered, &out, &running, &io),
                 ignore_end);
  io.run_for(std::chrono::seconds(20));
  server.reset();
  client.reset();
  for (auto* in : {&server_in, &client_in}) {
    in->control.close();
    in->data.close();
  }
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return out;
}

ctl::Hello hello_of(std::string client, ProtoRange range = {1, 1}) {
  ctl::Hello h;
  h.client_id = std::move(client);
  h.client_version = "0.3.10";
  h.proto = range;
  h.air_id = "air-7";
  return h;
}

ctl::Gate gate_of(std::optional<std::string> member) {
  ctl::Gate g;
  g.member = std::move(member);
  return g;
}

// A client range of 0..5 meets the server's 1..1 and must settle on 1. A gate message before the
// hello is accepted, marks the result as prefaced and passes its member on.
TEST(ServerHello, WelcomesAHelloAfterAtMostOnePreface) {
  ServerOutcome plain = run_server_handshake({hello_of("c@box", {0, 5})}, true);
  ASSERT_TRUE(plain.result && *plain.result) << plain.result->error().text();
  EXPECT_EQ((*plain.result)->client_id, "c@box");
  EXPECT_EQ((*plain.result)->air_id, "air-7");
  EXPECT_EQ((*plain.result)->version, 1u);
  EXPECT_FALSE((*plain.result)->prefaced);
  ASSERT_TRUE(plain.answer);
  ASSERT_TRUE(std::holds_alternative<ctl::Welcome>(*plain.answer));
  // The welcome was handed over with 0..0, so 1..1 here shows that the server filled in its own
  // range.
  EXPECT_EQ(std::get<ctl::Welcome>(*plain.answer).proto, (ProtoRange{1, 1}));

  ServerOutcome gated = run_server_handshake({gate_of("m"), hello_of("c@box")}, true);
  ASSERT_TRUE(gated.result && *gated.result);
  EXPECT_TRUE((*gated.result)->prefaced);
  EXPECT_EQ((*gated.result)->gate_member, "m");
}

TEST(ServerHello, Failures) {
  // Refuses ids of ten or more characters: "c" passes and "a-long-client-id", with 16, does not.
  // The check is given to every case, so the short ids also show that a check that returns nothing
  // lets the handshake go on.
  handshake::HelloCheck refuse_long = [](const ctl::Hello& h, const std::optional<std::string>&)
      -> std::optional<ctl::Error> {
    if (h.client_id.size() < 10) return std::nullopt;
    ctl::Error e;
    e.code = proto::error::MachineCode::payload_too_big;
    e.message = "the client id is too long";
    return e;
  };
  struct Case {
    const char* name;
    std::vector<ctl::Control> sent;
    HandshakeError::Kind kind;
    const char* text;
    // Null also tells the runner not to wait for an answer. The server's own error and the text
    // sent to the client are compared separately, since for ranges apart the two are worded from
    // opposite sides.
    const char* answer;  // the error the client got, if any
  };
  const Case cases[] = {
      {"two prefaces", {gate_of("m"), gate_of("n"), hello_of("c")},
       HandshakeError::Kind::UnexpectedFirst, "unexpected first message from peer", nullptr},
      {"ping first", {ctl::Ping{.nonce = 1, .ts_ms = 2}}, HandshakeError::Kind::UnexpectedFirst,
       "unexpected first message from peer", nullptr},
      {"ranges apart", {hello_of("c", {2, 3})}, HandshakeError::Kind::NoOverlap,
       "protocol ranges do not intersect: ours 1..1, peer 2..3",
       "protocol 2..3 does not intersect worker 1..1"},
      {"refused by the check", {hello_of("a-long-client-id")}, HandshakeError::Kind::Refused,
       "the client id is too long", "the client id is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOutcome out = run_server_handshake(c.sent, c.answer != nullptr, refuse_long);
    ASSERT_TRUE(out.result);
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().kind, c.kind);
    EXPECT_EQ(out.result->error().text(), c.text);
    if (c.answer) {
      ASSERT_TRUE(out.answer);
      auto* err = std::get_if<ctl::Error>(&*out.answer);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message, c.answer);
    }
  }
}

}  // namespace
}  // namespace merovane::core::wire
