/*
 * Keeps a job's directory and the small JSON records in it, from the start of a job to its end.
 * JobDir holds descriptors of the directory and its parent and works on names relative to them.
 * The end of a job can be recorded on a full disk because reserve takes the blocks early; store
 * later fills that room and renames it, or falls back to replace. HeldRecords keeps the bytes of
 * records while their holders live, and write_all tries those that have not landed. The loaders
 * read with a size limit and hand the text to the matching parser.
 */
#include "agent/jobs/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "agent/jobs/leftovers.h"
#include "core/fs/atomic_file.h"
#include "core/fs/held_dir.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/unique_fd.h"
#include "proto/json/value.h"
#include "proto/json_writer.h"

namespace merovane::agent::jobs {
namespace {

using proto::json::Value;

/// The members of a JSON object by key, each key at most once.
tl::expected<const Value*, std::string> object_of(const Value& root, std::string_view file) {
  if (!root.is_object()) {
    return tl::unexpected(fmt::format("{} holds {}, not an object", file, root.describe()));
  }
  std::set<std::string_view> seen;
  for (const auto& m : root.members) {
    // A repeated key fails the whole record, because member() returns the first match and would
    // silently pass over a second value.
    if (!seen.insert(m.key).second) {
      return tl::unexpected(fmt::format("{} repeats the key \"{}\"", file, m.key));
    }
  }
  return &root;
}

const Value* member(const Value& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<std::string> string_of(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  // A value of another kind reads like a missing key, so callers have a single case to handle.
  if (v == nullptr || v->kind != Value::Kind::kString) return std::nullopt;
  return v->text;
}

std::optional<std::uint64_t> unsigned_of(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  // Negative numbers are a kind of their own and read as absent here.
  if (v == nullptr || v->kind != Value::Kind::kUnsigned) return std::nullopt;
  return v->unsigned_number;
}

/// A signed 64-bit integer, its low 32 bits read as a signed value.
std::optional<std::int32_t> signed32_of(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  std::int64_t wide = 0;
  if (v->kind == Value::Kind::kNegative) {
    wide = v->negative_number;
  } else if (v->kind == Value::Kind::kUnsigned &&
             v->unsigned_number <= static_cast<std::uint64_t>(INT64_MAX)) {
    wide = static_cast<std::int64_t>(v->unsigned_number);
  } else {
    return std::nullopt;
  }
  // For example 4294967295 comes out as -1 and 4294967296 as 0, while -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

tl::expected<Value, std::string> parse_file(std::string_view text, std::string_view file) {
  auto root = proto::json::parse(text);
  if (!root) return tl::unexpected(fmt::format("{} is not JSON: {}", file, root.error()));
  auto object = object_of(*root, file);
  if (!object) return tl::unexpected(object.error());
  // Only the verdict of the check is used: its pointer refers to the local value that is moved out
  // here.
  return std::move(*root);
}

/// `file` of the directory open as `dirfd` (AT_FDCWD: `file` is a whole path).
tl::expected<std::string, JobFileError> load_text(int dirfd, const std::filesystem::path& file,
                                                  std::size_t max_bytes) {
  core::fs::UntrustedReadOptions options;
  options.max_bytes = max_bytes;
  // A link under the record's own name is refused rather than read through; the error returned
  // below keeps "the file is missing" apart from every other reason.
  options.follow_last_link = false;
  auto text = core::fs::read_untrusted_at(dirfd, file, options);
  if (text) return std::move(text->bytes);
  return tl::unexpected(
      JobFileError{text.error().missing(),
                   fmt::format("{}: {}", file.filename().string(), text.error().reason)});
}

// O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file under the last name, and O_CLOEXEC
// keeps the descriptor from programs executed later.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

template <class T>
tl::expected<T, JobFileError> parsed(tl::expected<T, std::string> value) {
  // The file was there but its content did not parse, so the error is not marked as missing.
  if (!value) return tl::unexpected(JobFileError{false, std::move(value.error())});
  return std::move(*value);
}

}  // namespace

// The keys must stay the ones read_job_meta looks up: one renamed on this side alone would read
// back as its default, or fail the record in the case of job_id.
std::string job_meta_json(const JobMeta& meta) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("air_id").value(meta.air_id);
  w.key("argv0").value(meta.argv0);
  w.key("client").value(meta.client);
  w.key("cookie").value(meta.cookie);
  w.key("job_id").value(meta.job_id);
  w.key("leader_start").value(meta.leader_start);
  w.key("member").value(meta.member);
  w.key("pgid").value(meta.pgid);
  w.key("pid").value(meta.pid);
  w.key("started_at_ms").value(meta.started_at_ms);
  w.end_object();
  return w.take();
}

std::string exit_record_json(const ExitRecord& record) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("code").value(record.code);
  w.key("quarantine_code");
  if (record.quarantine_code) {
    proto::error::json_write(w, *record.quarantine_code);
  } else {
    w.null();
  }
  w.key("quarantined").value(record.quarantined);
  w.key("signal").value(record.signal);
  // Zero counts are left out, and read_exit_record turns a missing count back into 0, so nothing
  // is lost.
  if (record.truncated_err != 0) w.key("truncated_err").value(record.truncated_err);
  if (record.truncated_out != 0) w.key("truncated_out").value(record.truncated_out);
  w.key("wall_ms").value(record.wall_ms);
  w.end_object();
  return w.take();
}

tl::expected<JobMeta, std::string> read_job_meta(std::string_view text) {
  auto root = parse_file(text, kMetaFile);
  if (!root) return tl::unexpected(root.error());
  const Value& o = *root;
  JobMeta meta;
  auto id = string_of(o, "job_id");
  // The id is the one field a record cannot do without. Those below fall back to 0 or an empty
  // string when missing or of the wrong kind, while air_id and member stay absent.
  if (!id) return tl::unexpected(fmt::format("{} has no job id (\"job_id\" is not a string)", kMetaFile));
  meta.job_id = std::move(*id);
  meta.pid = static_cast<std::uint32_t>(unsigned_of(o, "pid").value_or(0));
  meta.pgid = signed32_of(o, "pgid").value_or(0);
  meta.leader_start = string_of(o, "leader_start").value_or("");
  meta.argv0 = string_of(o, "argv0").value_or("");
  meta.started_at_ms = unsigned_of(o, "started_at_ms").value_or(0);
  meta.client = string_of(o, "client").value_or("");
  meta.cookie = string_of(o, "cookie").value_or("");
  meta.air_id = string_of(o, "air_id");
  meta.member = string_of(o, "member");
  return meta;
}

tl::expected<ExitRecord, std::string> read_exit_record(std::string_view text) {
  auto root = parse_file(text, kExitFile);
  if (!root) return tl::unexpected(root.error());
  const Value& o = *root;
  ExitRecord record;
  // Every field is optional here: even an empty object parses, giving a record with neither code
  // nor signal.
  record.code = signed32_of(o, "code");
  record.signal = signed32_of(o, "signal");
  record.wall_ms = unsigned_of(o, "wall_ms").value_or(0);
  record.truncated_err = unsigned_of(o, "truncated_err").value_or(0);
  record.truncated_out = unsigned_of(o, "truncated_out").value_or(0);
  record.quarantined = string_of(o, "quarantined");
  if (auto name = string_of(o, "quarantine_code")) {
    record.quarantine_code = proto::error::from_name(*name);
  }
  return record;
}

core::sys::SysResult<core::sys::UniqueFd> open_jobs_dir(const std::filesystem::path& jobs_dir) {
  core::sys::UniqueFd fd(::open(jobs_dir.c_str(), kDirOpenFlags));
  // Only a missing folder is created. Other failures, such as a link or a file in its place, go to
  // the error below unchanged.
  if (!fd && errno == ENOENT) {
    if (auto ec = make_directories(jobs_dir)) {
      return tl::unexpected(core::sys::SysError{"mkdir", jobs_dir.string(), ec.value()});
    }
    fd.reset(::open(jobs_dir.c_str(), kDirOpenFlags));
  }
  if (!fd) return tl::unexpected(core::fs::subdir_open_error(jobs_dir, errno));
  return fd;
}

core::sys::SysResult<JobDir> JobDir::open_at(std::shared_ptr<const core::sys::UniqueFd> jobs,
                                             const std::filesystem::path& jobs_path,
                                             std::string_view name) {
  const std::filesystem::path dir = jobs_path / std::string(name);
  if (!jobs || !*jobs) return tl::unexpected(core::sys::SysError{"open", dir.string(), EBADF});
  const std::string entry(name);
  // Remembers whether this call made the directory, because discard() may remove only a directory
  // that this start created.
  bool created = ::mkdirat(jobs->get(), entry.c_str(), 0777) == 0;
  if (!created && errno != EEXIST) return core::sys::last_error("mkdir", dir.string());
  // EEXIST says only that the name is taken. The open flags decide whether it is a real directory.
  core::sys::UniqueFd fd(::openat(jobs->get(), entry.c_str(), kDirOpenFlags));
  // An earlier run of the id may have taken the rights away from its folder (chmod 000, 111,
  // 311): the folder is the daemon's user's, who takes them back, through the entry itself.
  if (!fd && errno == EACCES && core::fs::take_owner_rights_at(jobs->get(), entry)) {
    fd.reset(::openat(jobs->get(), entry.c_str(), kDirOpenFlags));
  }
  if (!fd) return tl::unexpected(core::fs::subdir_open_error(dir, errno));
  // One that still opens (0555) gets them back too, before the start makes anything in it.
  (void)core::fs::take_owner_rights(fd.get());
  // The shared descriptor of the jobs folder stays open as long as this JobDir: discard() unlinks
  // through it, and clear_once passes it on when it moves a tree aside.
  return JobDir(std::move(fd), dir, std::move(jobs), entry, created);
}

// Opens a jobs folder of its own for this one directory, where open_at shares one the caller
// already holds.
core::sys::SysResult<JobDir> JobDir::open(const std::filesystem::path& dir) {
  auto jobs = open_jobs_dir(dir.parent_path());
  if (!jobs) return tl::unexpected(std::move(jobs.error()));
  auto held = std::make_shared<const core::sys::UniqueFd>(std::move(*jobs));
  return open_at(std::move(held), dir.parent_path(), dir.filename().string());
}

core::sys::SysResult<std::filesystem::path> JobDir::make_subdir(std::string_view name) const {
  const std::filesystem::path sub = path_ / std::string(name);
  const std::string entry(name);
  if (::mkdirat(fd_.get(), entry.c_str(), 0777) == 0) return sub;
  if (errno != EEXIST) return core::sys::last_error("mkdir", sub.string());
  struct stat st {};
  if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::sys::last_error("stat", sub.string());
  }
  // mkdirat reports EEXIST for a link or a file as well, so the kind must be checked before the
  // name is accepted as a directory.
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(core::sys::SysError{"mkdir", sub.string(), EEXIST,
                                              "a link or a file in its place - not followed"});
  }
  return sub;
}

void JobDir::discard() const {
  // Every removal is best effort: one that fails does not keep the remaining names from being
  // tried.
  for (std::string_view name :
       {kOutLog, kErrLog, kPrepareFile, kMetaFile, kExitRoomFile, kStopRoomFile, kExitFile}) {
    (void)clear(name);
  }
  if (!created_) return;  // an earlier run's directory: what it left stays for the janitor
  (void)clear(kJobHomeDir);
  // AT_REMOVEDIR takes only an empty directory, so if any entry could not be cleared, the
  // directory stays with it.
  if (jobs_ && *jobs_) (void)::unlinkat(jobs_->get(), name_.c_str(), AT_REMOVEDIR);
}

core::sys::SysResult<void> JobDir::clear(std::string_view name) const {
  auto cleared = clear_once(name);
  // Only a refusal for lack of rights is worth a second try; success and all other errors are
  // final.
  if (cleared || (cleared.error().code != EACCES && cleared.error().code != EPERM)) return cleared;
  // A job may have taken its rights away from its directory or from what it left there (chmod
  // a-w): moving a directory into another folder needs write on the directory itself, for its
  // "..". What the daemon's user owns gets the owner's rights back, once, and is tried again.
  const bool dir_ok = core::fs::take_owner_rights(fd_.get());
  const bool entry_ok = core::fs::take_owner_rights_at(fd_.get(), name);
  // When neither set of rights could be taken back, a retry would meet the same refusal, so the
  // first error is returned.
  if (!dir_ok && !entry_ok) return cleared;
  return clear_once(name);
}

core::sys::SysResult<void> JobDir::clear_once(std::string_view name) const {
  const std::string entry(name);
  // Reads errno when it is called, so it must come straight after the call that failed.
  const auto failed = [&](const char* call) {
    return tl::unexpected(core::sys::SysError{call, (path_ / name).string(), errno});
  };
  struct stat st {};
  if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed("stat");
  }
  // A file, a link (as a link) or a FIFO (never opened) goes with its name.
  const int how = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  // ENOENT counts as success: the name went away between the look and the removal, which is what
  // was wanted.
  if (::unlinkat(fd_.get(), entry.c_str(), how) == 0 || errno == ENOENT) return {};
  // rmdir may report a directory with entries as ENOTEMPTY or EEXIST. Only those two lead on to
  // moving it aside.
  if (how == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return failed(how ? "rmdir" : "unlink");
  // A tree whose size the job decided: moved aside at once and removed apart from the start.
  // One that cannot be moved stays where it is, and the start that needs the name is refused:
  // no start waits for a removal in place.
  auto moved = LeftoverRemover::process().move_aside(fd_.get(), name, jobs_);
  if (!moved) {
    return tl::unexpected(core::sys::SysError{
        moved.error().call, (path_ / name).string(), moved.error().code,
        fmt::format("{} - a directory an earlier run left cannot be moved aside, and a start "
                    "never removes one in place; use another job id",
                    core::sys::errno_text(moved.error().code))});
  }
  return {};
}

core::sys::SysResult<void> JobDir::replace(std::string_view name, std::string_view bytes) const {
  // Not durable: an fsync on every job's start and end would make the job wait for the disk,
  // and only a power cut loses what is not flushed; the next daemon reads a cut file as none.
  core::fs::AtomicWriteOptions options;
  // With the umask honoured, 0666 is an upper bound: a umask of 022 gives 0644.
  options.mode = 0666;
  options.honour_umask = true;
  options.durable = false;
  return core::fs::write_file_atomic_at(fd_.get(), name, bytes, options, path_);
}

core::sys::SysResult<RecordRoom> JobDir::reserve(std::string_view name, std::size_t size) const {
  // The name must be free first, because the O_EXCL open below refuses anything that already
  // exists, which ensures the room is a new file.
  if (auto cleared = clear(name); !cleared) return tl::unexpected(cleared.error());
  const std::string entry(name);
  const std::string shown = (path_ / name).string();
  core::sys::UniqueFd fd(::openat(fd_.get(), entry.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return core::sys::last_error("open", shown);
  const auto undo = [&](const char* call) {
    // Saved before the unlink, which may overwrite errno with a result of its own.
    const int code = errno;
    (void)::unlinkat(fd_.get(), entry.c_str(), 0);
    return tl::unexpected(core::sys::SysError{call, shown, code});
  };
  // Mode 0 allocates the blocks and also extends the file to its full size, so later writes inside
  // that range overwrite what is already there.
  if (::fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0) {
    if (errno != EOPNOTSUPP) return undo("fallocate");
    // A file system without it: blocks written are blocks taken.
    const std::string zeros(size, '\0');
    std::size_t done = 0;
    // A write may be short, so each pass goes on from the offset reached: 300 bytes written of 512
    // leaves 212, written at offset 300.
    while (done < size) {
      const ssize_t n = ::pwrite(fd.get(), zeros.data() + done, size - done,
                                 static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return undo("write");
      done += static_cast<std::size_t>(n);
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return undo("stat");
  // Device and inode identify this very file, so fill_room can tell it from another one that has
  // since taken the name.
  return RecordRoom{entry, st.st_dev, st.st_ino, size};
}

core::sys::SysResult<void> JobDir::fill_room(const RecordRoom& room, std::string_view name,
                                             std::string_view bytes) const {
  const std::string shown = (path_ / room.name).string();
  // Anything longer would need blocks that were not set aside. It is refused before a byte is
  // written, and store() then tries replace().
  if (bytes.size() > room.size) {
    return tl::unexpected(core::sys::SysError{"write", shown, EFBIG, "larger than its room"});
  }
  // Never through what the job may have put in the room's place: a link, a FIFO, another file.
  core::sys::UniqueFd fd(::openat(fd_.get(), room.name.c_str(),
                                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NONBLOCK matters for a FIFO: opened for writing with no reader it fails at once, where a
  // blocking open would hang.
  if (!fd) return core::sys::last_error("open", shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::sys::last_error("stat", shown);
  // The check is made on the open descriptor rather than the name, so what is compared is exactly
  // what gets written.
  if (!S_ISREG(st.st_mode) || st.st_dev != room.dev || st.st_ino != room.ino) {
    return tl::unexpected(
        core::sys::SysError{"open", shown, ESTALE, "not the room made at the job's start"});
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::sys::last_error("write", shown);
    // A write that makes no progress becomes an error, since otherwise the loop would never end.
    if (n == 0) return tl::unexpected(core::sys::SysError{"write", shown, EIO});
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the rest of the room. With 120 bytes in a room of 512, the 392 bytes left over would
  // follow the JSON and spoil it for the parser.
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    return core::sys::last_error("truncate", shown);
  }
  fd.reset();
  const std::string entry(name);
  // The record gets its final name only once it is complete. The rename replaces an older file in
  // one step, so a reader finds either the old record or the whole new one.
  if (::renameat(fd_.get(), room.name.c_str(), fd_.get(), entry.c_str()) != 0) {
    return core::sys::last_error("rename", (path_ / name).string());
  }
  return {};
}

core::sys::SysResult<void> JobDir::store(std::string_view name, std::string_view bytes,
                                         const std::optional<RecordRoom>& room) const {
  struct stat st {};
  const std::string entry(name);
  // A rename cannot put a file over a directory, so one standing under the record's name has to go
  // before either way of writing can work.
  if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (auto cleared = clear(name); !cleared) return cleared;
  }
  if (room) {
    auto filled = fill_room(*room, name, bytes);
    // A room that cannot be used is not the end: its error is dropped and the record is written as
    // a new file, which needs free space of its own.
    if (filled) return filled;
  }
  return replace(name, bytes);
}

bool is_descriptor_shortage(const core::sys::SysError& error) {
  // EMFILE is the limit of this process, ENFILE that of the whole system.
  return error.code == EMFILE || error.code == ENFILE;
}

bool is_space_shortage(const core::sys::SysError& error) {
  // EDQUOT is a used-up quota, which can strike while the disk itself still has space.
  return error.code == ENOSPC || error.code == EDQUOT;
}

// The source is left with a null pointer, so its destructor releases nothing and each ticket has
// one owner.
HeldRecords::Hold::Hold(Hold&& other) noexcept
    : records_(std::exchange(other.records_, nullptr)), ticket_(other.ticket_) {}

HeldRecords::Hold& HeldRecords::Hold::operator=(Hold&& other) noexcept {
  // Without this check, moving a hold onto itself would release its own ticket and drop the bytes
  // it keeps.
  if (this != &other) {
    if (records_ != nullptr) records_->release(ticket_);
    records_ = std::exchange(other.records_, nullptr);
    ticket_ = other.ticket_;
  }
  return *this;
}

HeldRecords::Hold::~Hold() {
  if (records_ != nullptr) records_->release(ticket_);
}

// A hold that was moved from has no record any more and answers false.
bool HeldRecords::Hold::landed() const { return records_ != nullptr && records_->landed(ticket_); }

HeldRecords::Hold HeldRecords::hold(const JobDir& dir, std::string_view name, std::string bytes) {
  std::lock_guard lock(mu_);
  const std::uint64_t ticket = next_++;
  // Only the address of the directory is kept, so it must outlive the returned Hold; the bytes are
  // owned here.
  held_[ticket] = Held{&dir, std::string(name), std::move(bytes), false};
  return Hold(this, ticket);
}

std::size_t HeldRecords::write_all() {
  // The lock stays held during the writes, so release() waits for them. A holder that lets go of
  // its Hold before its JobDir therefore cannot pull the directory away from under a write.
  std::lock_guard lock(mu_);
  std::size_t left = 0;
  for (auto& [ticket, held] : held_) {
    // Landed records stay in the map until their holder lets go, so that landed() can still
    // answer, but they are not written twice.
    if (held.landed) continue;
    held.landed = held.dir->replace(held.name, held.bytes).has_value();
    if (!held.landed) ++left;
  }
  return left;
}

std::size_t HeldRecords::pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& entry : held_) n += entry.second.landed ? 0 : 1;
  return n;
}

void HeldRecords::release(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  held_.erase(ticket);
}

bool HeldRecords::landed(std::uint64_t ticket) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(ticket);
  // An unknown ticket counts as not landed.
  return it != held_.end() && it->second.landed;
}

std::error_code make_directories(const std::filesystem::path& dir) {
  // The directory itself first: in the usual case only its last level is missing, and one mkdir
  // is all it takes (no look at every level from the root, as a generic walk does).
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int code = errno;
  // With only /a present, a call for /a/b/c fails with ENOENT, makes /a/b through the recursion
  // and then tries /a/b/c again. The comparison with the parent ends the climb at the root, which
  // is its own parent.
  if (code == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_directories(dir.parent_path())) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    code = errno;
  }
  // This also covers another process making the directory between the two attempts.
  if (code == EEXIST) {
    struct stat st {};
    // Something under the name: fine when it is (or leads to) a directory.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  // The code is that of the last mkdir; the stat above never replaces it.
  return {code, std::generic_category()};
}

tl::expected<JobMeta, JobFileError> load_job_meta(const std::filesystem::path& dir) {
  // A whole path is looked up afresh on each call, so it reaches whatever directory bears that
  // name at the time.
  auto text = load_text(AT_FDCWD, dir / kMetaFile, kMetaMaxBytes);
  if (!text) return tl::unexpected(std::move(text.error()));
  return parsed(read_job_meta(*text));
}

tl::expected<ExitRecord, JobFileError> load_exit_record(const std::filesystem::path& dir) {
  auto text = load_text(AT_FDCWD, dir / kExitFile, kExitMaxBytes);
  if (!text) return tl::unexpected(std::move(text.error()));
  return parsed(read_exit_record(*text));
}

tl::expected<JobMeta, JobFileError> load_job_meta_at(int dirfd) {
  // Reads relative to the open descriptor, so it stays with the same directory even if that is
  // renamed meanwhile.
  auto text = load_text(dirfd, kMetaFile, kMetaMaxBytes);
  if (!text) return tl::unexpected(std::move(text.error()));
  return parsed(read_job_meta(*text));
}

tl::expected<ExitRecord, JobFileError> load_exit_record_at(int dirfd) {
  // An exit record that is absent and one that cannot be parsed both come back as errors, told
  // apart by the missing mark.
  auto text = load_text(dirfd, kExitFile, kExitMaxBytes);
  if (!text) return tl::unexpected(std::move(text.error()));
  return parsed(read_exit_record(*text));
}

}  // namespace merovane::agent::jobs
