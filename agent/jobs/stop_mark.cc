/*
 * Turns the reason a stop ended into a small JSON object, stores it in the directory of each
 * running job, and reads it back from such a directory. The text is built once and shared by all
 * the jobs, and a job that cannot be marked is noted with its error while the loop goes on.
 * Reading is strict: a missing field, a wrong type or an unknown cause word gives no mark.
 */
#include "agent/jobs/stop_mark.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/jobs/job_files.h"
#include "agent/jobs/job_table.h"
#include "core/fs/untrusted_read.h"
#include "proto/json_writer.h"

namespace merovane::agent::jobs {
namespace {

constexpr std::size_t kStopMarkMaxBytes = 4096;

constexpr std::string_view cause_word(StopCause cause) {
  switch (cause) {
    case StopCause::grace: return "grace";
    case StopCause::second_sigterm: return "second_sigterm";
    case StopCause::second_sigint: return "second_sigint";
    case StopCause::drain_failed: return "drain_failed";
  }
  // Reached only by a value outside the enum; the stored word is then still one that cause_of
  // accepts.
  return "grace";
}

std::optional<StopCause> cause_of(std::string_view word) {
  // Matching through cause_word keeps the written and the read words the same. A new cause must
  // join this list too, or its marks load as none.
  for (StopCause c : {StopCause::grace, StopCause::second_sigterm, StopCause::second_sigint,
                      StopCause::drain_failed}) {
    if (word == cause_word(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

std::string stop_mark_json(const StopMark& mark) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("at_ms").value(mark.at_ms);
  w.key("cause").value(std::string(cause_word(mark.cause)));
  w.key("grace_s").value(mark.grace_s);
  w.end_object();
  return w.take();
}

std::optional<StopMark> load_stop_mark_at(int dirfd) {
  core::fs::UntrustedReadOptions options;
  options.max_bytes = kStopMarkMaxBytes;
  options.follow_last_link = false;
  auto text = core::fs::read_untrusted_at(dirfd, std::string(kStopMarkFile), options);
  if (!text) return std::nullopt;
  // Exceptions are off: malformed text gives a discarded value, which fails the object check
  // below.
  const nlohmann::json j = nlohmann::json::parse(text->bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  StopMark mark;
  const auto at = j.find("at_ms");
  const auto grace = j.find("grace_s");
  const auto cause = j.find("cause");
  // A number such as -1 or 1.5 is refused here, so the conversions below cannot wrap or truncate.
  if (at == j.end() || !at->is_number_unsigned() || grace == j.end() ||
      !grace->is_number_unsigned() || cause == j.end() || !cause->is_string()) {
    return std::nullopt;
  }
  const std::optional<StopCause> known = cause_of(cause->get<std::string>());
  if (!known) return std::nullopt;
  mark.at_ms = at->get<std::uint64_t>();
  mark.grace_s = grace->get<std::uint64_t>();
  mark.cause = *known;
  return mark;
}

std::string stop_cause_text(const StopMark& mark) {
  switch (mark.cause) {
    case StopCause::grace: return fmt::format("its {} s grace ran out", mark.grace_s);
    case StopCause::second_sigterm: return "a second SIGTERM ended its drain";
    case StopCause::second_sigint: return "a second SIGINT ended its drain";
    case StopCause::drain_failed: return "its drain failed";
  }
  return "";
}

StopMarks mark_stopped_jobs(JobTable& table, const StopMark& mark) {
  StopMarks marks;
  const std::string bytes = stop_mark_json(mark);
  for (const std::string& id : table.running_job_ids()) {
    auto dir = table.open_job_dir(id);
    if (!dir) {
      marks.failed.push_back({id, dir.error().text()});
      continue;
    }
    std::optional<RecordRoom> room;
    // The entry is looked up anew and may be null; the mark is then stored without a room.
    if (const std::shared_ptr<JobEntry> entry = table.get(id)) room = entry->stop_room;
    if (auto stored = dir->store(kStopMarkFile, bytes, room); !stored) {
      marks.failed.push_back({id, stored.error().text()});
      continue;
    }
    marks.marked.push_back(id);
  }
  return marks;
}

}  // namespace merovane::agent::jobs
