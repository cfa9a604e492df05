#include "core/state/run_ledger.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/state/ledger_file.h"
#include "proto/json/record.h"
#include "proto/json_writer.h"

namespace merovane::core::incident {

namespace {

namespace json = proto::json;
using json::Need;
using proto::jobs::Note;

constexpr std::array<std::string_view, 26> kRunKeys = {
    "schema",   "ts",        "job_id",   "repo",      "project", "branch",   "argv0",
    "goal",     "detail",    "connect_ms", "sync_ms", "queue_ms", "worker",  "wall_ms",
    "exit",     "tree",      "receipt",  "child_ms",  "out_bytes", "err_bytes", "notes",
    "reason",   "refused_by", "placed_by", "admits",  "admit_ms"};

std::vector<Note> read_notes(json::RecordReader& r, std::size_t index) {
  const json::Value* v = r.get(index);
  if (!r.ok() || v == nullptr) return {};
  auto notes = proto::jobs::notes_from_json(*v);
  if (!notes) {
    r.fail(std::move(notes.error()));
    return {};
  }
  return std::move(*notes);
}

// The ts of a line that starts the way every writer starts it, {"schema":N,"ts":T, without
// parsing the rest; none for any other line.
std::optional<std::uint64_t> leading_ts(std::string_view line) {
  constexpr std::string_view kSchema = R"({"schema":)";
  constexpr std::string_view kTs = R"(,"ts":)";
  if (!line.starts_with(kSchema)) return std::nullopt;
  std::size_t pos = kSchema.size();
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  if (pos == kSchema.size() || line.substr(pos, kTs.size()) != kTs) return std::nullopt;
  pos += kTs.size();
  std::uint64_t ts = 0;
  auto [end, ec] = std::from_chars(line.data() + pos, line.data() + line.size(), ts);
  if (ec != std::errc() || end == line.data() + pos || end == line.data() + line.size() ||
      (*end != ',' && *end != '}')) {
    return std::nullopt;
  }
  return ts;
}

// Takes records from the end of `file` until `want` are held in `taken` (newest first).
void take_newest(const std::filesystem::path& file, std::size_t want,
                 std::vector<RunRecord>& taken) {
  const std::string text = ledger::read_whole(file);
  const auto lines = ledger::split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend() && taken.size() < want; ++it) {
    auto record = parse_run(*it);
    if (record) taken.push_back(std::move(*record));
  }
}

}  // namespace

std::string run_line(const RunRecord& r) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("schema").value(r.schema);
  w.key("ts").value(r.ts);
  w.key("job_id").value(r.job_id);
  w.key("repo").value(r.repo);
  w.key("project").value(r.project);
  w.key("branch").value(r.branch);
  w.key("argv0").value(r.argv0);
  if (r.goal) w.key("goal").value(*r.goal);
  if (r.detail) w.key("detail").value(*r.detail);
  if (r.connect_ms) w.key("connect_ms").value(*r.connect_ms);
  if (r.sync_ms) w.key("sync_ms").value(*r.sync_ms);
  if (r.queue_ms) w.key("queue_ms").value(*r.queue_ms);
  w.key("worker").value(r.worker);
  w.key("wall_ms").value(r.wall_ms);
  w.key("exit").value(r.exit);
  w.key("tree").value(r.tree);
  w.key("receipt");
  proto::jobs::json_write(w, r.receipt);
  w.key("child_ms").value(r.child_ms);
  w.key("out_bytes").value(r.out_bytes);
  w.key("err_bytes").value(r.err_bytes);
  if (!r.notes.empty()) {
    w.key("notes").begin_array();
    for (const Note& note : r.notes) proto::msgpack::write_json(w, note);
    w.end_array();
  }
  w.key("reason").value(r.reason);
  if (r.refused_by) w.key("refused_by").value(*r.refused_by);
  if (r.placed_by) w.key("placed_by").value(*r.placed_by);
  if (r.admits) {
    w.key("admits").begin_array();
    for (const auto& admit : *r.admits) w.value(admit);
    w.end_array();
  }
  if (r.admit_ms) w.key("admit_ms").value(*r.admit_ms);
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

tl::expected<RunRecord, std::string> parse_run(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return tl::unexpected(value.error());
  json::RecordReader r(*value, kRunKeys, json::UnknownKeys::kSkip, "struct RunRecord");
  RunRecord rec;
  rec.schema = r.u32(0, Need::kRequired);
  rec.ts = r.u64(1, Need::kRequired);
  rec.job_id = r.text(2, Need::kRequired);
  rec.repo = r.opt_text(3);
  rec.project = r.opt_text(4);
  rec.branch = r.opt_text(5);
  rec.argv0 = r.text(6, Need::kRequired);
  rec.goal = r.opt_text(7);
  rec.detail = r.opt_text(8);
  rec.connect_ms = r.opt_u64(9);
  rec.sync_ms = r.opt_u64(10);
  rec.queue_ms = r.opt_u64(11);
  rec.worker = r.text(12, Need::kRequired);
  rec.wall_ms = r.u64(13, Need::kRequired);
  if (auto exit = r.opt_u64(14, UINT8_MAX)) rec.exit = static_cast<std::uint8_t>(*exit);
  rec.tree = r.opt_text(15);
  if (const json::Value* receipt = r.require(16)) {
    auto parsed = proto::jobs::receipt_from_json(*receipt);
    if (parsed) {
      rec.receipt = std::move(*parsed);
    } else {
      r.fail(std::move(parsed.error()));
    }
  }
  rec.child_ms = r.opt_u64(17);
  rec.out_bytes = r.opt_u64(18);
  rec.err_bytes = r.opt_u64(19);
  rec.notes = read_notes(r, 20);
  rec.reason = r.opt_text(21);
  rec.refused_by = r.opt_text(22);
  rec.placed_by = r.opt_text(23);
  rec.admits = r.opt_text_list(24);
  rec.admit_ms = r.opt_u64(25);
  if (!r.ok()) return tl::unexpected(r.error());
  return rec;
}

void append_run(const paths::Paths& paths, const RunRecord& record) {
  ledger::append_line(paths.home, paths.jobs_jsonl(), run_line(record), kRunLimit);
}

std::vector<RunRecord> read_runs(const paths::Paths& paths, std::size_t n) {
  std::vector<RunRecord> taken;
  if (n == 0) return taken;
  taken.reserve(std::min<std::size_t>(n, 65536));
  const auto path = paths.jobs_jsonl();
  take_newest(path, n, taken);
  if (taken.size() < n) take_newest(ledger::rotated(path), n, taken);
  std::reverse(taken.begin(), taken.end());
  return taken;
}

std::vector<RunRecord> read_runs_since(const paths::Paths& paths, std::uint64_t since) {
  std::vector<RunRecord> out;
  const auto path = paths.jobs_jsonl();
  for (const auto& file : {ledger::rotated(path), path}) {
    const std::string text = ledger::read_whole(file);
    for (std::string_view line : ledger::split_lines(text)) {
      if (auto ts = leading_ts(line); ts && *ts < since) continue;
      auto record = parse_run(line);
      if (record && record->ts >= since) out.push_back(std::move(*record));
    }
  }
  return out;
}

}  // namespace merovane::core::incident
