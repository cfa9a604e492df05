#pragma once
// The run ledger `jobs.jsonl` in the home: one RunRecord per line, written by the command-line
// client after its runs and by the coordinator's bypass census; rotated to "jobs.jsonl.1" past
// 4 MiB. Readers take no lock and report nothing; unreadable lines are passed over.
//
//   auto recent = incident::read_runs(paths, 400);        // newest 400, oldest first
//   auto today = incident::read_runs_since(paths, since);  // every record with ts >= since

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/paths.h"
#include "proto/note.h"

namespace merovane::core::incident {

/// One line of jobs.jsonl, fields in wire order. Optional fields marked "left out" do not appear
/// in a written line when absent; the others are written as null.
struct RunRecord {
  std::uint32_t schema = 1;
  std::uint64_t ts = 0;  ///< Unix seconds, the run's end
  std::string job_id;
  std::optional<std::string> repo;
  std::optional<std::string> project;
  std::optional<std::string> branch;
  std::string argv0;
  std::optional<std::string> goal;        ///< left out when absent
  std::optional<std::string> detail;      ///< left out when absent
  std::optional<std::uint64_t> connect_ms;  ///< left out when absent
  std::optional<std::uint64_t> sync_ms;     ///< left out when absent
  std::optional<std::uint64_t> queue_ms;    ///< left out when absent
  std::string worker;
  std::uint64_t wall_ms = 0;
  std::optional<std::uint8_t> exit;
  std::optional<std::string> tree;
  proto::jobs::Receipt receipt;  ///< "ok" unless set
  std::optional<std::uint64_t> child_ms;
  std::optional<std::uint64_t> out_bytes;
  std::optional<std::uint64_t> err_bytes;
  std::vector<proto::jobs::Note> notes;  ///< left out when empty
  std::optional<std::string> reason;
  std::optional<std::string> refused_by;  ///< left out when absent
  std::optional<std::string> placed_by;   ///< left out when absent
  std::optional<std::vector<std::string>> admits;  ///< left out when absent; [] when empty
  std::optional<std::uint64_t> admit_ms;  ///< left out when absent

  bool operator==(const RunRecord&) const = default;
};

/// The compact line of a record, newline included.
std::string run_line(const RunRecord& record);

/// Reads one line by the ledger rules: keys in any order, unknown keys ignored; a repeated key, a
/// wrong type, null where the value is not optional (or for notes), a number out of range, or a
/// note that cannot be read rejects it. Any receipt text is accepted.
tl::expected<RunRecord, std::string> parse_run(std::string_view line);

/// Appends the record to jobs.jsonl, rotating the file first when it is past 4 MiB. Reports
/// nothing.
void append_run(const paths::Paths& paths, const RunRecord& record);

/// The newest `n` readable records by their place in the files (jobs.jsonl from its end, then
/// jobs.jsonl.1 from its end), returned oldest first. Parses only as many lines as it needs; n = 0
/// reads nothing.
std::vector<RunRecord> read_runs(const paths::Paths& paths, std::size_t n);

/// Every readable record with ts >= since, of jobs.jsonl.1 then jobs.jsonl, in line order. Lines
/// arrive from several writers out of time order, so both files are read whole; lines that
/// plainly start with an older ts are passed over without being parsed.
std::vector<RunRecord> read_runs_since(const paths::Paths& paths, std::uint64_t since);

}  // namespace merovane::core::incident
