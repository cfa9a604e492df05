// The one check of a submission's job id: what it takes, and the exact refusal a client reads.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/serve/job_id.h"

namespace merovane::agent::serve {
namespace {

using proto::error::MachineCode;

// The text shared by the five refusals that are about the form of an id. The caller passes the id
// already quoted and escaped, as the client reads it.
std::string plain_name_refusal(const std::string& quoted) {
  return "job id " + quoted +
         " cannot name a job directory - use an id that is not empty, \".\" or \"..\" and holds "
         "no \"/\" or NUL";
}

TEST(JobIdCheck, AcceptedAndRefusedIds) {
  struct Case {
    const char* name;
    std::string id;
    bool ok;
    // The code and the reason are compared only for refused ids, so accepted rows leave them at
    // their defaults.
    MachineCode code = MachineCode::internal;
    std::string reason = {};
  };
  // The limit counts bytes, not characters: 128 pass and 129 do not. The id with a NUL is built
  // with its length of 3, because a plain literal would end at the NUL and pass as "a".
  const std::vector<Case> cases = {
      {"plain", "r-1", true},
      {"dots inside", "a..b", true},
      {"leading dot", ".hidden", true},
      {"not ascii", "caf\xc3\xa9", true},
      {"at the limit", std::string(128, 'j'), true},
      {"empty", "", false, MachineCode::internal, plain_name_refusal("\"\"")},
      {"dot", ".", false, MachineCode::internal, plain_name_refusal("\".\"")},
      {"dot dot", "..", false, MachineCode::internal, plain_name_refusal("\"..\"")},
      {"slash", "../x", false, MachineCode::internal, plain_name_refusal("\"../x\"")},
      {"nul", std::string("a\0b", 3), false, MachineCode::internal,
       plain_name_refusal("\"a\\u0000b\"")},
      {"one past the limit", std::string(129, 'j'), false, MachineCode::payload_too_big,
       "the job id holds 129 bytes, more than the 128 this worker takes - send a shorter one"},
      // The size is judged first: a long id is never repeated whole in the answer.
      {"long and a path", std::string(200, '/'), false, MachineCode::payload_too_big,
       "the job id holds 200 bytes, more than the 128 this worker takes - send a shorter one"},
  };
  for (const auto& c : cases) {
    auto id = JobId::parse(c.id);
    ASSERT_EQ(id.has_value(), c.ok) << c.name;
    if (id) {
      // An accepted id is kept byte for byte, the non-ASCII one included.
      EXPECT_EQ(id->str(), c.id) << c.name;
      continue;
    }
    EXPECT_EQ(id.error().code, c.code) << c.name;
    EXPECT_EQ(id.error().reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace merovane::agent::serve
