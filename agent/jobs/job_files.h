#pragma once
// The JSON files of a job directory that outlive the daemon: `meta.json`, written once when the
// process has started, and `exit.json`, written by the job's waiter when it ended. Both are
// compact objects with their keys in byte order and no line end, written in place (created or
// truncated, mode 0666 before the umask): a restarted daemon reads them back to recognise its
// predecessor's jobs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/sys/error.h"
#include "proto/error_code.h"

namespace merovane::agent::jobs {

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kExitFile = "exit.json";
inline constexpr std::string_view kPrepareFile = "prepare.json";
inline constexpr std::string_view kOutLog = "out.log";
inline constexpr std::string_view kErrLog = "err.log";

/// What a job directory records about the started process (`meta.json`).
struct JobMeta {
  std::optional<std::string> air_id;
  std::string argv0;
  std::string client;
  std::string cookie;         ///< "<job id>-<unix ms>", also the job's MEROVANE_JOB_COOKIE
  std::string job_id;
  std::string leader_start;   ///< start identity of the group leader; empty when unknown
  std::optional<std::string> member;
  std::int32_t pgid = 0;      ///< the job's process group, equal to pid
  std::uint32_t pid = 0;      ///< 0 when the system gave none
  std::uint64_t started_at_ms = 0;

  bool operator==(const JobMeta&) const = default;
};

/// How a job ended (`exit.json`).
struct ExitRecord {
  std::optional<std::int32_t> code;    ///< exit status when the process exited normally
  std::optional<proto::error::MachineCode> quarantine_code;
  std::optional<std::string> quarantined;  ///< the quarantine reason; none for a plain exit
  std::optional<std::int32_t> signal;  ///< terminating signal when it was killed
  std::uint64_t wall_ms = 0;

  bool operator==(const ExitRecord&) const = default;
};

/// The exact bytes of each file.
std::string job_meta_json(const JobMeta& meta);
std::string exit_record_json(const ExitRecord& record);

/// Reads the files back. Text that is not one JSON object, or an object that repeats a key, is
/// refused with a one-line reason; so is a `meta.json` without a string "job_id", the one value
/// a job directory cannot be used without. Every other key that is missing or has another JSON
/// type reads as its default (empty, 0, none), so a file from an older or newer daemon is still
/// recognised. Integers keep their low 32 bits where the field is 32 bits wide ("pgid", "code"
/// and "signal" read as signed 64-bit values first, "pid" as unsigned). A "quarantine_code" name
/// outside the code list reads as `unrecognised`. Never throws.
tl::expected<JobMeta, std::string> read_job_meta(std::string_view text);
tl::expected<ExitRecord, std::string> read_exit_record(std::string_view text);

/// Writes `bytes` to `path` in place, creating the file (mode 0666 before the umask) or truncating
/// the one there. A symbolic link or a named pipe under the name is removed and replaced by the
/// file, never written through or waited on. Not flushed to disk.
core::sys::SysResult<void> write_job_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates `dir` and its missing ancestors (mode 0777 before the umask); an existing directory,
/// or a link to one, is success (an empty error).
std::error_code make_directories(const std::filesystem::path& dir);

/// Reads and parses `dir`/meta.json or `dir`/exit.json; the error names the file.
tl::expected<JobMeta, std::string> load_job_meta(const std::filesystem::path& dir);
tl::expected<ExitRecord, std::string> load_exit_record(const std::filesystem::path& dir);

}  // namespace merovane::agent::jobs
