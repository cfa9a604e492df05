// Decode and encode speed of the record codec, in bytes per second, on two record sets: what one
// heartbeat carries (fabric entries, repository loads, a note) and a large job list (thousands of
// job rows and queued rows). A plain copy of the same bytes runs alongside as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/fabric.h"
#include "proto/job_rows.h"
#include "proto/msgpack/reader.h"
#include "proto/msgpack/record.h"
#include "proto/note.h"
#include "proto/repo_load.h"

namespace {

using namespace merovane::proto;

// Stands in for a heartbeat as a record of its own. The name and member pointer pairs in
// `fields()` are what describe it to the codec, so a new member has to be added to that tuple as
// well.
struct HeartbeatSet {
  std::vector<fabric::FabricEntry> fabric;
  std::vector<repo::RepoLoad> repos;
  std::vector<jobs::Note> notes;
  std::vector<std::string> reasons;

  static constexpr std::string_view kWhat = "struct HeartbeatSet";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("fabric", &HeartbeatSet::fabric), field("repos", &HeartbeatSet::repos),
                      field("notes", &HeartbeatSet::notes), field("reasons", &HeartbeatSet::reasons)};
  }
};

struct JobListedSet {
  std::vector<jobs::JobRow> jobs;
  std::vector<jobs::QueuedRow> queued;

  static constexpr std::string_view kWhat = "struct JobListedSet";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("jobs", &JobListedSet::jobs), field("queued", &JobListedSet::queued)};
  }
};

// Small input: four fabric entries, four loads, one note and two reasons, all from fixed values,
// so each run encodes the same content.
HeartbeatSet heartbeat_set() {
  HeartbeatSet set;
  for (int k = 0; k < 4; ++k) {
    // The sum `41000 + k` is an int, and braces refuse a narrowing conversion, hence the cast; k =
    // 3 gives "service-3" with 41003.
    set.fabric.push_back(fabric::FabricEntry{"service-" + std::to_string(k),
                                             static_cast<std::uint16_t>(41000 + k),
                                             fabric::FabricLinkState::up, 1700000000000u + static_cast<std::uint64_t>(k), 850,
                                             std::nullopt, "air-laptop"});
    set.repos.push_back(repo::RepoLoad{"github.com/acme/repo-" + std::to_string(k), 1,
                                       static_cast<std::uint32_t>(k), 1700000000000});
  }
  set.notes.push_back(jobs::Note{error::MachineCode::cooling, jobs::NoteSeverity::warn, "thermal",
                                 "The worker is cooling down", "", 1, {"wait"}});
  set.reasons = {"presence: owner active", "thermal band warm"};
  return set;
}

JobListedSet job_listed_set() {
  JobListedSet set;
  // Numbers and names vary with k while the other strings repeat: k = 3 gives "job-3",
  // 1700000000003, 3000 and false.
  for (int k = 0; k < 5000; ++k) {
    set.jobs.push_back(jobs::JobRow{"job-" + std::to_string(k), "running", "cargo",
                                    1700000000000 + static_cast<std::uint64_t>(k),
                                    static_cast<std::uint64_t>(k) * 1000, 12,
                                    "github.com/acme/repo", "air-laptop", k % 2 == 0});
  }
  for (int k = 0; k < 500; ++k) {
    set.queued.push_back(jobs::QueuedRow{"queued-" + std::to_string(k), "github.com/acme/repo",
                                         "make", static_cast<std::uint32_t>(k + 1), "job-0", 1500,
                                         "client-1", std::nullopt});
  }
  return set;
}

// The encoded size is taken once before the loop, since the same set is encoded on every pass.
// Each pass starts with an empty buffer, so the cost of growing it is part of the measured time.
template <class T>
void encode_bench(benchmark::State& state, const T& set) {
  std::size_t bytes = msgpack::encode_to_bytes(set).size();
  for (auto _ : state) {
    msgpack::Bytes out;
    msgpack::Writer w(out);
    msgpack::encode(w, set);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Encodes once outside the timing, then decodes those bytes into a new value of the same type on
// each pass; building and destroying that value both count.
template <class T>
void decode_bench(benchmark::State& state, const T& set) {
  auto bytes = msgpack::encode_to_bytes(set);
  for (auto _ : state) {
    auto read = msgpack::decode_payload<T>(bytes);
    // A decode error marks the benchmark as failed with the codec's own text, so it cannot pass
    // for a speed.
    if (!read) state.SkipWithError(read.error().text.c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The destination is allocated before the loop, so the time is that of the copy alone. Speed is
// counted over the encoded size, as in the encode and decode benches, which makes the three
// figures comparable.
template <class T>
void copy_baseline(benchmark::State& state, const T& set) {
  auto bytes = msgpack::encode_to_bytes(set);
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The set is a temporary built before the callee's loop starts, so building it is not timed, and
// it lives until the call returns.
void BM_HeartbeatEncode(benchmark::State& s) { encode_bench(s, heartbeat_set()); }
void BM_HeartbeatDecode(benchmark::State& s) { decode_bench(s, heartbeat_set()); }
void BM_HeartbeatCopyBaseline(benchmark::State& s) { copy_baseline(s, heartbeat_set()); }
void BM_JobListedEncode(benchmark::State& s) { encode_bench(s, job_listed_set()); }
void BM_JobListedDecode(benchmark::State& s) { decode_bench(s, job_listed_set()); }
void BM_JobListedCopyBaseline(benchmark::State& s) { copy_baseline(s, job_listed_set()); }

BENCHMARK(BM_HeartbeatEncode);
BENCHMARK(BM_HeartbeatDecode);
BENCHMARK(BM_HeartbeatCopyBaseline);
BENCHMARK(BM_JobListedEncode);
BENCHMARK(BM_JobListedDecode);
BENCHMARK(BM_JobListedCopyBaseline);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
