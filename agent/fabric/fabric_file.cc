/*
 * Translates fabric.json to a FabricFile and back, and does the reading and writing on disk. A
 * read goes from bounded bytes to a JSON value, then through the record readers, and ends with
 * overlong names cut; a failure at any stage yields the same empty FabricFile, so callers cannot
 * tell a missing file from a damaged one. A write renders the whole document and replaces the file
 * in one step. No lock is taken here, so a caller that reads, changes and writes back must keep
 * others out meanwhile.
 */
#include "agent/fabric/fabric_file.h"

#include <optional>

#include <cerrno>

#include "agent/fabric/log_target.h"
#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/text/clip.h"
#include "proto/json/record.h"
#include "proto/json/value.h"

namespace merovane::agent::fabric {
namespace {

namespace json = proto::json;

/// Far above what the fixed number of ports a band holds can take.
constexpr std::size_t kMaxFabricFileBytes = std::size_t{4} << 20;

// The readers ask for a key by its position here, so reordering either list means changing the
// indices below.
constexpr std::string_view kFileKeys[] = {"schema", "assignments"};
constexpr std::string_view kAssignmentKeys[] = {"air_id", "service", "port", "since_ts"};

// The reader gathers errors and is asked once at the end, so the fields may hold leftovers until
// ok() is tested. The port's bound, 65535, is the largest value the 16-bit cast can keep.
std::optional<Assignment> read_assignment(const json::Value& v) {
  json::RecordReader r(v, kAssignmentKeys, json::UnknownKeys::kSkip, "struct Assignment");
  Assignment a;
  a.air_id = r.text(0, json::Need::kRequired);
  a.service = r.text(1, json::Need::kRequired);
  a.port = static_cast<std::uint16_t>(r.u64(2, json::Need::kRequired, 65535));
  a.since_ts = r.u64(3, json::Need::kRequired);
  if (!r.ok()) return std::nullopt;
  return a;
}

// All or nothing: one malformed assignment rejects the whole file, and none of the good ones
// before it are kept. A file without "assignments" is accepted with an empty list.
std::optional<FabricFile> read_file_value(const json::Value& v) {
  json::RecordReader r(v, kFileKeys, json::UnknownKeys::kSkip, "struct FabricFile");
  FabricFile file;
  file.schema = r.u32(0, json::Need::kDefault);
  if (!r.ok()) return std::nullopt;
  if (const json::Value* list = r.get(1)) {
    if (!list->is_array()) return std::nullopt;
    for (const json::Value& item : list->items) {
      auto a = read_assignment(item);
      if (!a) return std::nullopt;
      file.assignments.push_back(std::move(*a));
    }
  }
  return file;
}

}  // namespace

// Adds to `*cut` without clearing it, so the caller starts it at zero. Text that fails to parse
// returns before the count is touched, and nothing is logged.
FabricFile parse_assignments(std::string_view text, std::size_t* cut) {
  auto value = json::parse(text);
  if (!value) return {};
  auto file = read_file_value(*value);
  if (!file) return {};
  // Whatever the file holds (an older daemon took any name, or it was edited), a name comes back
  // in every heartbeat: cut as every stored text is, never refused.
  for (Assignment& a : file->assignments) {
    // Decided per assignment, so one with both names too long counts once.
    const bool long_name = core::text::needs_clip(a.air_id, kMaxServiceNameBytes) ||
                           core::text::needs_clip(a.service, kMaxServiceNameBytes);
    if (!long_name) continue;
    a.air_id = core::text::clip_text(a.air_id, kMaxServiceNameBytes);
    a.service = core::text::clip_text(a.service, kMaxServiceNameBytes);
    if (cut) ++*cut;
  }
  // `file` is an optional, so returning `*file` without the move would copy every assignment.
  return std::move(*file);
}

FabricFile read_assignments(const std::filesystem::path& path, std::size_t* cut) {
  return read_assignments(core::fs::FileAt::path(path), cut);
}

// A missing file is normal on a first start and stays silent; another read error is logged. Both
// give an empty result and leave `cut` as it was.
FabricFile read_assignments(const core::fs::FileAt& file, std::size_t* cut) {
  // Only this daemon writes it, by a rename: a link, a FIFO or a huge file was put there by
  // someone else, and is left alone.
  core::fs::UntrustedReadOptions options;
  options.max_bytes = kMaxFabricFileBytes;
  options.follow_last_link = false;
  auto text = core::fs::read_untrusted_at(file.dirfd, file.name, options);
  if (!text) {
    if (!text.error().missing()) {
      MV_WARN(kFabricTarget, "fabric.json cannot be read - starting without assignments",
              {{"error", core::fs::untrusted_read_error(file.shown, text.error()).text()}});
    }
    return {};
  }
  return parse_assignments(text->bytes, cut);
}

// Assignments keep their vector order and keys the order they are pushed in, which fixes the
// bytes. The key names must match the lists at the top: a renamed required key would make the next
// read return nothing.
std::string assignments_text(const FabricFile& file) {
  std::vector<json::Value> items;
  items.reserve(file.assignments.size());
  for (const Assignment& a : file.assignments) {
    std::vector<json::Member> m;
    m.push_back({"air_id", json::Value::string(a.air_id)});
    m.push_back({"service", json::Value::string(a.service)});
    m.push_back({"port", json::Value::number(a.port)});
    m.push_back({"since_ts", json::Value::number(a.since_ts)});
    items.push_back(json::Value::object(std::move(m)));
  }
  std::vector<json::Member> top;
  top.push_back({"schema", json::Value::number(file.schema)});
  top.push_back({"assignments", json::Value::array(std::move(items))});
  std::string out;
  json::write_pretty(out, json::Value::object(std::move(top)));
  return out;
}

tl::expected<void, std::string> write_assignments(const std::filesystem::path& path,
                                                  const FabricFile& file) {
  return write_assignments(core::fs::FileAt::path(path), file);
}

tl::expected<void, std::string> write_assignments(const core::fs::FileAt& at,
                                                  const FabricFile& file) {
  // Durable: after a crash the assignments must not read as empty, or a port could be handed out
  // twice.
  core::fs::AtomicWriteOptions options;
  // Read and write for the owner, nothing for anyone else.
  options.mode = 0600;
  const std::string text = assignments_text(file);
  // AT_FDCWD means there is no held directory, so the name is used as an ordinary path; otherwise
  // the write is made relative to the open directory.
  auto written = at.dirfd == AT_FDCWD
                     ? core::fs::write_file_atomic(at.name, text, options)
                     : core::fs::write_file_atomic_at(at.dirfd, at.name.string(), text, options,
                                                      at.shown.parent_path());
  if (!written) return tl::unexpected(written.error().text());
  return {};
}

}  // namespace merovane::agent::fabric
