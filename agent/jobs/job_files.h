#pragma once
// The JSON files of a job directory that outlive the daemon: `meta.json`, written once when the
// process has started, and `exit.json`, written by the job's waiter when it ended. Both are
// compact objects with their keys in byte order and no line end (mode 0666 before the umask): a
// restarted daemon reads them back to recognise its predecessor's jobs. Both are written whole or
// not at all, through the job's directory held open (JobDir), never through its path.
//
// The job owns its directory while it runs and may leave anything under these names: they are
// read back as untrusted files (a regular file only, no link followed, never waited on, capped).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"
#include "proto/error_code.h"

namespace merovane::agent::jobs {

inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kExitFile = "exit.json";
inline constexpr std::string_view kPrepareFile = "prepare.json";
inline constexpr std::string_view kOutLog = "out.log";
inline constexpr std::string_view kErrLog = "err.log";
/// Left by a start-up that reported the job as dead with its daemon, so later starts do not
/// report it again. Empty; only its presence counts.
inline constexpr std::string_view kRestartNotedFile = "restart-noted";
/// Left by a daemon whose stop ended while the job still ran (see stop_mark.h).
inline constexpr std::string_view kStopMarkFile = "stopped.json";
/// The room of the job's exit record: a file made at its full size before the job runs and
/// renamed to `exit.json` once the record is written into it, so that a disk that fills while
/// the job runs still takes the record of how it ended.
inline constexpr std::string_view kExitRoomFile = "exit.room";
/// Its size: a record with the longest stop reason, every byte of it escaped, and to spare.
inline constexpr std::size_t kExitRoomBytes = 8192;
/// The room of the job's stop mark, taken before the job runs as the exit record's is: a stop
/// that ends while the state folder is full still tells the job as ended by that stop.
inline constexpr std::string_view kStopRoomFile = "stopped.room";
/// Its size: a mark is three numbers and a word.
inline constexpr std::size_t kStopRoomBytes = 512;

/// The largest files the daemon reads back: a `meta.json` holds one argument of at most 128 KiB,
/// JSON-escaped, and short names; an `exit.json` holds at most a stop reason of 1 KiB.
inline constexpr std::size_t kMetaMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kExitMaxBytes = std::size_t{64} << 10;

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
  /// Bytes of each lane its spool's cap refused, as the job's exit told them; written only
  /// when not 0, so a record of a job that stayed within the cap has the usual five keys.
  std::uint64_t truncated_err = 0;
  std::uint64_t truncated_out = 0;
  std::uint64_t wall_ms = 0;

  bool operator==(const ExitRecord&) const = default;
};

/// The room made for a record (see JobDir::reserve): the very file made, so that anything the
/// job put under its name meanwhile is never written.
struct RecordRoom {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t size = 0;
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

/// The name of the job's own home in its directory (the job's MEROVANE_HOME).
inline constexpr std::string_view kJobHomeDir = "merovane-home";

/// The jobs directory, opened once and held: job directories are made and opened relative to
/// it, so a job that later puts a link in its place sends no job's files elsewhere. Made (with
/// its missing parents, 0777 before the umask) when it is missing. A link or a file under the
/// name is refused, neither followed nor removed, with a text naming it.
core::sys::SysResult<core::sys::UniqueFd> open_jobs_dir(const std::filesystem::path& jobs_dir);

/// A job's directory, held open from the job's start until its exit record is written. Every
/// write of the job's files goes through this descriptor, never through the path: a job that
/// renames its directory and leaves a link to another job's in its place still has its records
/// written into its own. Move-only.
class JobDir {
 public:
  /// Opens the directory `name` of the jobs directory held as `jobs` (shown as `jobs_path`) for
  /// a job that starts now, making it (0777 before the umask) when it is missing. Anything else
  /// under the name (a link, a file) is refused, neither followed nor removed.
  static core::sys::SysResult<JobDir> open_at(std::shared_ptr<const core::sys::UniqueFd> jobs,
                                              const std::filesystem::path& jobs_path,
                                              std::string_view name);
  /// open_at in the jobs directory `dir.parent_path()` (see open_jobs_dir): for tools and tests.
  static core::sys::SysResult<JobDir> open(const std::filesystem::path& dir);

  int fd() const { return fd_.get(); }
  /// The directory's path when it was opened: for texts, and for readers once the job ended.
  const std::filesystem::path& path() const { return path_; }
  /// True when this open made the directory (no earlier run of the id left one).
  bool created() const { return created_; }

  /// Frees the name `name`: a file, a link (as a link), a FIFO (unopened) or an empty directory
  /// is removed; a directory that holds anything is moved aside into the jobs folder at once
  /// and removed in the background (LeftoverRemover), never here. Nothing there is success. A
  /// directory of the daemon's user that denies the move its rights (this one, or the one under
  /// the name) gets the owner's rights back first. What cannot be moved even so stays, with an
  /// error naming it: its size is the job's to decide.
  core::sys::SysResult<void> clear(std::string_view name) const;

  /// Replaces `name` with a file holding `bytes` (mode 0666 before the umask), or leaves it as
  /// it was: the bytes go to a fresh temporary file of this directory that is renamed over the
  /// name, so a crash or a full disk leaves no cut file, and a link, a hard link or a pipe under
  /// the name is replaced, never written through. Not flushed to disk: a daemon killed
  /// afterwards still finds the whole file.
  core::sys::SysResult<void> replace(std::string_view name, std::string_view bytes) const;

  /// Makes the file `name` afresh (whatever stands under the name is cleared first) and takes
  /// `size` bytes of disk for it at once: a record later written into it needs no more room.
  core::sys::SysResult<RecordRoom> reserve(std::string_view name, std::size_t size) const;

  /// Stores `bytes` as the file `name`, whole or not at all: written into `room` in place and
  /// renamed over the name when the room is given, still the file made and large enough (a
  /// full disk takes it then), else as replace does. What the job left under the name (a
  /// directory, whatever it holds) is moved aside first: the name is the daemon's.
  core::sys::SysResult<void> store(std::string_view name, std::string_view bytes,
                                   const std::optional<RecordRoom>& room) const;

  /// Makes the directory `name` in this one (0777 before the umask); one already there is
  /// success, anything else under the name (a link, a file) is refused. Returns its path.
  core::sys::SysResult<std::filesystem::path> make_subdir(std::string_view name) const;

  /// Takes back what a start that is refused made: the job's files and, when this open made the
  /// directory, its own home and then the directory itself (removed only while empty: a name
  /// swapped meanwhile is left alone). A later daemon finds nothing of the start. Best effort.
  void discard() const;

 private:
  core::sys::SysResult<void> clear_once(std::string_view name) const;
  core::sys::SysResult<void> fill_room(const RecordRoom& room, std::string_view name,
                                       std::string_view bytes) const;

  JobDir(core::sys::UniqueFd fd, std::filesystem::path path,
         std::shared_ptr<const core::sys::UniqueFd> jobs, std::string name, bool created)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        jobs_(std::move(jobs)),
        name_(std::move(name)),
        created_(created) {}

  core::sys::UniqueFd fd_;
  std::filesystem::path path_;
  std::shared_ptr<const core::sys::UniqueFd> jobs_;
  std::string name_;
  bool created_ = false;
};

/// True for a write that failed only because the process (or the system) had no descriptor to
/// spare at that moment: worth trying again, unlike a full disk or a name the job blocked.
bool is_descriptor_shortage(const core::sys::SysError& error);
/// True for a write that failed because the file system (or the user's quota) had no room: it
/// passes once someone makes room.
bool is_space_shortage(const core::sys::SysError& error);

/// The records that are due but could not be written yet for want of a descriptor: their waiters
/// retry them until they land, and a daemon that stops writes what is still held before it
/// exits, so a job whose end was told keeps its record. Shared by the table's waiters and the
/// stop; all members are safe to call from any thread.
class HeldRecords {
 public:
  /// One held record; released (no longer written by write_all) when it is destroyed. Holds a
  /// borrowed directory: the holder keeps it open at least as long as the hold.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    /// True once write_all stored the record.
    bool landed() const;

   private:
    friend class HeldRecords;
    Hold(HeldRecords* records, std::uint64_t ticket) : records_(records), ticket_(ticket) {}
    HeldRecords* records_ = nullptr;
    std::uint64_t ticket_ = 0;
  };

  /// Holds `bytes` for the file `name` of `dir` until the hold goes.
  Hold hold(const JobDir& dir, std::string_view name, std::string bytes);
  /// One more try of every record not stored yet; the number still not stored.
  std::size_t write_all();
  /// Records held and not stored yet.
  std::size_t pending() const;

 private:
  struct Held {
    const JobDir* dir = nullptr;
    std::string name;
    std::string bytes;
    bool landed = false;
  };
  void release(std::uint64_t ticket);
  bool landed(std::uint64_t ticket) const;

  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Held> held_;
};

/// Creates `dir` and its missing ancestors (mode 0777 before the umask); an existing directory,
/// or a link to one, is success (an empty error).
std::error_code make_directories(const std::filesystem::path& dir);

/// Why a job file could not be loaded.
struct JobFileError {
  bool missing = false;  ///< nothing under the name
  std::string text;      ///< one line naming the file and the reason
};

/// Reads and parses `dir`/meta.json or `dir`/exit.json as untrusted files: anything but a regular
/// file of at most kMetaMaxBytes or kExitMaxBytes (a link, a FIFO, a device, a directory, a huge
/// file) is refused without being followed, waited on or read whole; a cut file does not parse.
tl::expected<JobMeta, JobFileError> load_job_meta(const std::filesystem::path& dir);
tl::expected<ExitRecord, JobFileError> load_exit_record(const std::filesystem::path& dir);
/// The same in the directory held as `dirfd`: nothing on the way to it is looked up again.
tl::expected<JobMeta, JobFileError> load_job_meta_at(int dirfd);
tl::expected<ExitRecord, JobFileError> load_exit_record_at(int dirfd);

}  // namespace merovane::agent::jobs
