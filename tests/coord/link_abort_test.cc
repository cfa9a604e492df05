// The order an abort keeps on the link's strand: what the task queued before the abort, then the
// closers, then the aborter's last step, with `aborted()` already true for all of them.
#include "coord/link_abort.h"

#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

namespace merovane::coord {
namespace {

TEST(LinkAbortOrder, QueuedWorkThenClosersThenTheLastStep) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto abort = std::make_shared<LinkAbort>(strand);
  std::vector<std::string> seen;
  std::uint64_t kept = 0, dropped = 0;
  asio::post(strand, [&] {
    kept = abort->on_abort([&] { seen.push_back("closer"); });
    dropped = abort->on_abort([&] { seen.push_back("forgotten closer"); });
    abort->forget(dropped);
  });
  io.run();
  io.restart();
  // A write the task was already making when the abort came, and one it tries after, which sees
  // the abort and writes nothing. The last step comes after the first.
  asio::post(strand, [&] { seen.push_back("write underway"); });
  abort->abort([&] { seen.push_back(abort->aborted() ? "last (aborted)" : "last"); });
  asio::post(strand, [&] {
    if (!abort->aborted()) seen.push_back("late write");
  });
  abort->abort([&] { seen.push_back("second last"); });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"write underway", "closer", "last (aborted)"}));
  EXPECT_NE(kept, dropped);

  // A closer registered once the abort took hold runs at once.
  seen.clear();
  io.restart();
  asio::post(strand, [&] { abort->on_abort([&] { seen.push_back("at once"); }); });
  io.run();
  EXPECT_EQ(seen, std::vector<std::string>{"at once"});
}

}  // namespace
}  // namespace merovane::coord
