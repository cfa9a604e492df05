// A connection's job lanes, the streaming of spools and verdicts over a real multiplexer, and
// the small rules of submission and orphan watch.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "agent/serve/conn_jobs.h"
#include "agent/serve/submit/admission.h"
#include "agent/serve/submit/job_env.h"
#include "agent/serve/submit/start.h"
#include "agent/serve/orphan_watch.h"
#include "core/wire/asio_stream.h"
#include "core/wire/mux.h"
#include "proto/frame.h"
#include "tests/support/eventually.h"
#include "tests/support/job_spool.h"
#include "tests/support/same_bytes.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace fs = std::filesystem;
namespace ctl = proto::control;
using namespace std::chrono_literals;

TEST(ConnJobsLanes, PairsInOrderWrapAfter253SkipTakenPairsAndNoneWhenAllAreTaken) {
  const core::wire::MuxHandle gone;  // a connection whose chunks have all left
  using Pair = std::optional<LanePair>;
  ConnJobs conn;
  EXPECT_EQ(conn.lanes_for("a", gone), (Pair{{1, 2}}));
  EXPECT_EQ(conn.lanes_for("b", gone), (Pair{{3, 4}}));
  EXPECT_EQ(conn.lanes_for("a", gone), (Pair{{1, 2}}));  // recorded pairs are kept
  for (int i = 3; i <= 127; ++i) conn.lanes_for("job" + std::to_string(i), gone);
  EXPECT_EQ(conn.lanes_for("job127", gone), (Pair{{253, 254}}));
  // Nothing streams: the 128th job gets the first pair again, and "a" loses its record.
  EXPECT_EQ(conn.lanes_for("job128", gone), (Pair{{1, 2}}));
  EXPECT_EQ(conn.lanes_for("a", gone), (Pair{{3, 4}}));

  // A pair whose job still streams is skipped; with every pair streaming there is none.
  ConnJobs busy;
  std::vector<std::shared_ptr<StreamControl>> controls;
  std::vector<std::shared_ptr<jobs::JobEntry>> entries;
  for (int i = 1; i <= 127; ++i) {
    const std::string id = "job" + std::to_string(i);
    const Pair pair = busy.lanes_for(id, gone);
    ASSERT_TRUE(pair);
    auto entry = std::make_shared<jobs::JobEntry>();
    entry->job_id = id;
    entries.push_back(entry);
    controls.push_back(std::make_shared<StreamControl>());
    controls.back()->live.store(1);
    busy.record_streams(id, entry, controls.back(), pair->first);
  }
  EXPECT_EQ(busy.lanes_for("job128", gone), std::nullopt);
  EXPECT_EQ(busy.lanes_for("job1", gone), (Pair{{1, 2}}));  // its own pair
  // A stop alone frees nothing while its tasks run; once they have ended the pair is free, and
  // its earlier job no longer streams here.
  busy.stop_streams("job2");
  EXPECT_EQ(busy.lanes_for("job128", gone), std::nullopt);
  controls[1]->live.store(0);
  controls[4]->live.store(0);
  for (const auto& [id, pair] : {std::pair{"job128", LanePair{3, 4}}, {"job129", {9, 10}}}) {
    EXPECT_EQ(busy.lanes_for(id, gone), Pair{pair});
    auto entry = std::make_shared<jobs::JobEntry>();
    entry->job_id = id;
    busy.record_streams(id, entry, controls[0], pair.first);
  }
  EXPECT_FALSE(busy.streams(*entries[4]));
  EXPECT_EQ(busy.lanes_for("job5", gone), std::nullopt);
}

TEST(ConnJobsLanes, StopAndReleaseCountWatchersOnce) {
  ConnJobs conn;
  auto a = std::make_shared<jobs::JobEntry>();
  a->job_id = "a";
  a->watchers.store(2);  // another connection watches it too
  auto ca = std::make_shared<StreamControl>();
  conn.record_streams("a", a, ca, 1);
  EXPECT_TRUE(conn.streams(*a));
  conn.stop_streams("a");
  conn.stop_streams("a");
  EXPECT_EQ(a->watchers.load(), 1u);
  EXPECT_TRUE(ca->cancelled.load());
  EXPECT_FALSE(conn.streams(*a));

  auto b = std::make_shared<jobs::JobEntry>();
  b->job_id = "b";
  b->watchers.store(1);
  conn.record_streams("b", b, std::make_shared<StreamControl>(), 3);
  auto released = conn.release_streams();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]->job_id, "b");
  EXPECT_EQ(b->watchers.load(), 0u);
  EXPECT_TRUE(conn.release_streams().empty());
}

TEST(ConnJobsLanes, AJobCountsAsStreamedOnlyWhileThisRunStillOwesItsExitHere) {
  // A resubmission is answered with job_accepted; without new streams it must still get a
  // job_exit after it, so only streams of the very run that have not sent it yet count.
  const core::wire::MuxHandle gone;
  ConnJobs conn;
  auto first = std::make_shared<jobs::JobEntry>();
  first->job_id = "x";
  auto control = std::make_shared<StreamControl>();
  control->live.store(1);
  conn.record_streams("x", first, control, conn.lanes_for("x", gone)->first);
  auto rerun = std::make_shared<jobs::JobEntry>();  // the id swept and started again
  rerun->job_id = "x";
  EXPECT_TRUE(conn.streams(*first));
  EXPECT_FALSE(conn.streams(*rerun)) << "an earlier run's record stands for a new run";
  control->exit_sent.store(true);
  EXPECT_FALSE(conn.streams(*first)) << "its exit went out already";
  auto quiet = std::make_shared<StreamControl>();
  conn.record_streams("x", first, quiet, 1);
  quiet->verdict_over.store(true);  // ended without an exit (its outcome channel closed)
  EXPECT_FALSE(conn.streams(*first));
}

TEST(ConnJobsLanes, ARefusalForLanesNamesTheExitedJobWhosePairFreesNext) {
  const core::wire::MuxHandle gone;
  ConnJobs conn;
  std::vector<std::shared_ptr<StreamControl>> controls;
  for (int i = 1; i <= 127; ++i) {
    const std::string id = "job" + std::to_string(i);
    auto entry = std::make_shared<jobs::JobEntry>();
    entry->job_id = id;
    controls.push_back(std::make_shared<StreamControl>());
    controls.back()->live.store(1);
    conn.record_streams(id, entry, controls.back(), conn.lanes_for(id, gone)->first);
  }
  ASSERT_EQ(conn.lanes_for("late", gone), std::nullopt);
  EXPECT_EQ(conn.pair_freeing_after_output(gone), std::nullopt) << "every job still runs";
  controls[6]->exit_sent.store(true);
  EXPECT_EQ(conn.pair_freeing_after_output(gone), std::optional<std::string>("job7"));
  const std::string text = no_free_lanes_text("late", LaneAsk::submit, std::string("job7"));
  EXPECT_NE(text.find("job late not started"), std::string::npos) << text;
  EXPECT_NE(text.find("job job7 has exited and its pair frees once its output has arrived"),
            std::string::npos)
      << text;
  EXPECT_NE(no_free_lanes_text("run", LaneAsk::attach, std::nullopt).find("job run not attached"),
            std::string::npos);
}

/// The client end of a multiplexed connection, read with blocking calls.
struct FrameReader {
  int fd = -1;
  proto::frame::FrameDecoder decoder;
  std::map<int, std::string> lanes;
  std::vector<ctl::Control> control;

  /// Reads until `done` holds or the stream ends; false on timeout.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      while (true) {
        auto frame = decoder.next_frame();
        if (!frame || !*frame) break;
        if ((*frame)->lane == 0) {
          auto msg = ctl::read_control((*frame)->payload);
          if (msg) control.push_back(std::move(*msg));
        } else {
          lanes[(*frame)->lane].append((*frame)->payload.begin(), (*frame)->payload.end());
        }
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::uint8_t buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return done();
      if (n > 0) decoder.push(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    }
    return true;
  }
  const ctl::JobExit* exit() const {
    for (const auto& c : control) {
      if (auto* e = std::get_if<ctl::JobExit>(&c)) return e;
    }
    return nullptr;
  }
};

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    asio::local::stream_protocol::socket server(io_);
    server.assign(asio::local::stream_protocol(), sv[0]);
    reader_.fd = sv[1];
    auto stream = std::make_shared<
        core::wire::SocketStream<asio::local::stream_protocol::socket>>(std::move(server));
    auto pair = core::wire::mux::spawn(stream);
    mux_ = std::move(pair.first);
    incoming_ = std::move(pair.second);
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    mux_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ::close(reader_.fd);
  }
  std::shared_ptr<jobs::JobEntry> job(const std::string& id, std::string out, std::string err) {
    auto e = std::make_shared<jobs::JobEntry>();
    e->job_id = id;
    e->out = std::make_shared<jobs::Spool>(dir_ / (id + ".out"));
    e->err = std::make_shared<jobs::Spool>(dir_ / (id + ".err"));
    append(*e->out, out);
    append(*e->err, err);
    return e;
  }
  static void append(jobs::Spool& spool, const std::string& bytes) {
    std::ofstream(spool.path(), std::ios::app | std::ios::binary) << bytes;
    spool.written.fetch_add(bytes.size());
  }

  merovane::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  core::wire::MuxHandle mux_;
  core::wire::IncomingChannels incoming_;
  FrameReader reader_;
};

TEST_F(Streaming, LanesCarryTheSpoolsFromTheirOffsetsAndJobExitFollows) {
  auto entry = job("j1", "hello world", "oops");
  ConnJobs conn;
  LanePair lanes = conn.lanes_for("j1", mux_).value();
  start_streams(io_.get_executor(), mux_, conn, entry, jobs::JobEntry::hold_output(entry),
                lanes, 0, 0);
  EXPECT_EQ(entry->watchers.load(), 1u);
  ASSERT_TRUE(reader_.read_until([&] { return reader_.lanes[1] == "hello world"; }));
  // Bytes written later follow, more than the socket and the multiplexer's queue hold while the
  // reader reads nothing; the verdict comes once the outcome is published, ahead of them.
  const std::string more = " more" + std::string(std::size_t{4} << 20, 'm');
  const std::string out = "hello world" + more;
  append(*entry->out, more);
  jobs::JobOutcome outcome;
  outcome.code = 3;
  outcome.wall_ms = 42;
  // As the waiter does: the spools end before the outcome is out.
  entry->out->finish();
  entry->err->finish();
  entry->outcome->publish(outcome);
  ASSERT_TRUE(reader_.read_until([&] { return reader_.exit() != nullptr; }));
  const ctl::JobExit e = *reader_.exit();
  EXPECT_EQ(e.status.code, 3);
  EXPECT_EQ(e.wall_ms, 42u);
  EXPECT_EQ(e.out_bytes, out.size());
  EXPECT_EQ(e.err_bytes, 4u);
  EXPECT_TRUE(e.notes.empty());
  // The exit has left, most of the bytes it counts have not: not delivered.
  ASSERT_LT(reader_.lanes[1].size(), out.size());
  EXPECT_FALSE(entry->delivered.load());
  ASSERT_TRUE(reader_.read_until([&] {
    return reader_.lanes[1].size() == out.size() && reader_.lanes[2].size() == 4;
  }));
  EXPECT_TRUE(merovane::testing::same_bytes(reader_.lanes[1], out));
  EXPECT_EQ(reader_.lanes[2], "oops");
  // Delivered once the exit and every byte it counts have left the connection.
  EXPECT_TRUE(merovane::testing::eventually([&] { return entry->delivered.load(); }));

  // Attach again from an offset: only the bytes from there; the err lane from its end sends
  // nothing.
  conn.stop_streams("j1");
  EXPECT_EQ(conn.lanes_for("j1", mux_), lanes);
  reader_.lanes.clear();
  reader_.control.clear();
  start_streams(io_.get_executor(), mux_, conn, entry, jobs::JobEntry::hold_output(entry),
                lanes, 6, 4);
  ASSERT_TRUE(reader_.read_until(
      [&] { return reader_.exit() && reader_.lanes[1].size() == out.size() - 6; }));
  EXPECT_TRUE(merovane::testing::same_bytes(reader_.lanes[1], out.substr(6)));
  EXPECT_EQ(reader_.lanes.count(2), 0u);
  EXPECT_EQ(entry->watchers.load(), 1u);
}

TEST_F(Streaming, APairIsGivenAgainOnlyOnceItsEarlierJobsChunksHaveLeft) {
  // The reader reads nothing yet: the finished job's chunks, fewer than the multiplexer's queue
  // holds, wait there after its streams have ended.
  constexpr std::size_t kOld = 400000;
  auto entry = job("old", std::string(kOld, 'o'), "");
  entry->out->finish();
  entry->err->finish();
  entry->outcome->publish(jobs::JobOutcome{});
  ConnJobs conn;
  start_streams(io_.get_executor(), mux_, conn, entry, jobs::JobEntry::hold_output(entry),
                *conn.lanes_for("old", mux_), 0, 0);
  // Its three tasks have ended once only the test and the record hold the job and its spools.
  auto tasks_ended = [](const std::shared_ptr<jobs::JobEntry>& e) {
    return merovane::testing::eventually([&] {
      return e.use_count() == 2 && e->out.use_count() == 1 && e->err.use_count() == 1;
    });
  };
  ASSERT_TRUE(tasks_ended(entry));
  for (int i = 2; i <= 127; ++i) conn.lanes_for("n" + std::to_string(i), mux_);
  // The next job after the wrap skips the pair; it writes nothing, so its own pair is free as
  // soon as its tasks have ended, queued chunks of others or not.
  const std::optional<LanePair> silent_pair = conn.lanes_for("silent", mux_);
  EXPECT_EQ(silent_pair, (std::optional<LanePair>{{3, 4}}));
  auto silent = job("silent", "", "");
  silent->out->finish();
  silent->err->finish();
  silent->outcome->publish(jobs::JobOutcome{});
  start_streams(io_.get_executor(), mux_, conn, silent, jobs::JobEntry::hold_output(silent),
                *silent_pair, 0, 0);
  ASSERT_TRUE(tasks_ended(silent));
  for (int i = 3; i <= 127; ++i) conn.lanes_for("m" + std::to_string(i), mux_);
  EXPECT_EQ(conn.lanes_for("again", mux_), silent_pair);
  // Everything delivered: the pair is the next one's once the counter comes round.
  ASSERT_TRUE(reader_.read_until([&] { return reader_.lanes[1].size() == kOld; }));
  ASSERT_TRUE(merovane::testing::eventually([&] { return mux_.data_gone(mux_.data_queued()); }));
  for (int i = 3; i <= 127; ++i) conn.lanes_for("p" + std::to_string(i), mux_);
  EXPECT_EQ(conn.lanes_for("last", mux_), (std::optional<LanePair>{{1, 2}}));
  EXPECT_FALSE(conn.streams(*entry));
}

TEST_F(Streaming, ACaughtUpLaneFollowsAppendsAcrossChunksAndEndsWithItsSpool) {
  auto entry = std::make_shared<jobs::JobEntry>();
  entry->job_id = "w1";
  entry->out = testing::spool_at(dir_ / "w1.out").value();
  entry->err = testing::spool_at(dir_ / "w1.err").value();
  ConnJobs conn;
  start_streams(io_.get_executor(), mux_, conn, entry, jobs::JobEntry::hold_output(entry),
                *conn.lanes_for("w1", mux_), 0, 0);
  // Appends from another thread while the lanes wait; one of them spans several chunks.
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string part = std::string(1 + i * 70000, static_cast<char>('a' + i));
    ASSERT_TRUE(std::async(std::launch::async, [&] { return entry->out->append(part); })
                    .get()
                    .has_value());
    expected += part;
    ASSERT_TRUE(reader_.read_until([&] { return reader_.lanes[1].size() == expected.size(); }));
  }
  EXPECT_EQ(reader_.lanes[1], expected);
  // The end of both spools ends both streamers: they let go of the spools.
  entry->out->finish();
  entry->err->finish();
  EXPECT_TRUE(merovane::testing::eventually(
      [&] { return entry->out.use_count() == 1 && entry->err.use_count() == 1; }));
  EXPECT_EQ(reader_.lanes.count(2), 0u);
  conn.stop_streams("w1");
}

TEST_F(Streaming, QuarantineNoteAndNoErrStreamForAnEmptyFinishedErrSpool) {
  auto entry = job("q1", "x", "");
  jobs::JobOutcome outcome;
  outcome.signal = 9;
  outcome.quarantine = "tree moved during the job";
  outcome.quarantine_code = proto::error::MachineCode::tree_moved;
  entry->outcome->publish(outcome);
  ConnJobs conn;
  start_streams(io_.get_executor(), mux_, conn, entry, jobs::JobEntry::hold_output(entry),
                *conn.lanes_for("q1", mux_), 0, 0);
  ASSERT_TRUE(reader_.read_until([&] { return reader_.exit() && reader_.lanes[1] == "x"; }));
  const ctl::JobExit* e = reader_.exit();
  EXPECT_EQ(e->status.signal, 9);
  EXPECT_EQ(e->quarantine_code, proto::error::MachineCode::tree_moved);
  ASSERT_EQ(e->notes.size(), 1u);
  EXPECT_EQ(e->notes[0].key, "quarantine");
  EXPECT_EQ(e->notes[0].headline, "verdict quarantined: tree moved during the job");
  EXPECT_EQ(e->notes[0].severity, proto::jobs::NoteSeverity::warn);
  EXPECT_EQ(exit_status_text(outcome), "signal=9");
}

TEST(SubmitRules, OrphanGraceText) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases = {
      {std::nullopt, 180000}, {"+5000", 5000}, {"5000", 5000}, {"-5", 180000},
      {"5s", 180000},         {"", 180000},    {"+", 180000},  {"99999999999999999999", 180000}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(orphan_grace_ms(text), want) << (text ? *text : "unset");
  }
}

TEST(SubmitRules, DiskPoolNamesAndSubmitDetail) {
  EXPECT_EQ(disk_refusal(20971519),
            "out of disk (20.0 GB free, 20 GB needed) - nothing was built; this is not a build "
            "failure");
  EXPECT_EQ(disk_refusal(1048576 + 104858).value().substr(0, 17), "out of disk (1.1 ");
  EXPECT_FALSE(disk_refusal(20971520));
  // Not measured yet passes; a full disk's none free is refused.
  EXPECT_FALSE(disk_refusal(std::nullopt));
  EXPECT_EQ(disk_refusal(0).value().substr(0, 17), "out of disk (0.0 ");

  std::vector<std::string> argv;
  for (int i = 1; i <= 20; ++i) argv.push_back("a" + std::to_string(i));
  EXPECT_EQ(submit_detail(argv),
            "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 (+4 args)");
  EXPECT_EQ(submit_detail({"printf", "x"}), "printf x");
}

TEST(SubmitRules, PlainJobEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env login = {{"HOME", "/home/u"}, {"PATH", "/bin"}, {"MEROVANE_HOME", "/real"},
                     {"LANG", "C"}};
  const Env request = {{"HOME", "/evil"}, {"LD_PRELOAD", "x.so"}, {"MEROVANE_HOME", "/x"},
                       {"CARGO_INCREMENTAL", "1"}, {"LANG", "de"}, {"FOO", "bar"}};
  PlainEnvInput in;
  in.login_env = &login;
  in.request_env = &request;
  in.job_home = "/jobs/j/merovane-home";
  in.cores = 16;
  in.slots = 2;
  const Env want = {{"HOME", "/home/u"},
                    {"PATH", "/bin"},
                    {"LANG", "de"},
                    {"FOO", "bar"},
                    {"_MEROVANE_SAFEGUARD", "1"},
                    {"MEROVANE_HOME", "/jobs/j/merovane-home"},
                    {"CARGO_BUILD_JOBS", "8"}};
  EXPECT_EQ(plain_job_env(in), want);

  in.running = 2;  // three jobs share the cores
  EXPECT_EQ(plain_job_env(in).back(), (std::pair<std::string, std::string>{"CARGO_BUILD_JOBS", "5"}));

  const Env own_jobs = {{"CARGO_BUILD_JOBS", "3"}};
  in.request_env = &own_jobs;
  in.job_home.reset();
  in.cores.reset();
  const Env got = plain_job_env(in);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const auto& kv) { return kv.first == "CARGO_BUILD_JOBS"; }),
            1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const auto& kv) { return kv.first == "MEROVANE_HOME"; }),
            0);
}

}  // namespace
}  // namespace merovane::agent::serve
