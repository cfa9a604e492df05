// What a short child run keeps of its output: the children speak for a worker, and a hostile one
// writes without end. The head is kept up to the cap, the rest is read and counted, and the child
// is never held up by it.
#include "core/wire/ssh_process.h"

#include <gtest/gtest.h>

namespace merovane::core::wire {
namespace {

TEST(ChildOutputCapTest, TheHeadIsKeptTheRestCountedAndTheChildNotHeldUp) {
  struct Case {
    const char* name;
    ChildCapture capture;
    std::uint64_t bytes;  // written by the child, then it exits 3
  };
  const Case cases[] = {
      {"nothing", ChildCapture::Stdout, 0},
      {"a little", ChildCapture::Stdout, 100},
      {"exactly the cap", ChildCapture::Stdout, kChildOutputCap - 4},
      {"one byte over", ChildCapture::Stdout, kChildOutputCap - 3},
      {"64 MiB on standard output", ChildCapture::Stdout, 64ull << 20},
      {"64 MiB on standard error", ChildCapture::Stderr, 64ull << 20},
  };
  for (const auto& c : cases) {
    const std::string redirect = c.capture == ChildCapture::Stderr ? " >&2" : "";
    const std::vector<std::string> argv{
        "sh", "-c",
        "printf head" + redirect + "; head -c " + std::to_string(c.bytes) +
            " /dev/zero | tr '\\0' x" + redirect + "; exit 3"};
    const std::uint64_t written = c.bytes + 4;
    auto ran = run_child_blocking(argv, c.capture, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << c.name;
    EXPECT_FALSE(ran->timed_out) << c.name;
    EXPECT_EQ(ran->exit_code, 3) << c.name;
    const std::uint64_t kept = std::min<std::uint64_t>(written, kChildOutputCap);
    EXPECT_EQ(ran->output.size(), kept) << c.name;
    EXPECT_EQ(ran->output_dropped, written - kept) << c.name;
    EXPECT_EQ(ran->output.substr(0, 4), "head") << c.name;
    EXPECT_EQ(ran->output.find_first_not_of('x', 4), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace merovane::core::wire
