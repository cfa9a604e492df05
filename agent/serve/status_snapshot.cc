#include "agent/serve/status_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/util/fd_io.h"
#include "core/sys/unique_fd.h"
#include "proto/json_writer.h"

namespace merovane::agent::serve {

std::string snapshot_json(const WorkerRuntimeSnapshot& s) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("claimable").value(s.claimable);
  w.key("degraded").value(s.degraded);
  w.key("fabric").begin_array();
  for (const auto& entry : s.fabric_json) w.raw(entry);
  w.end_array();
  w.key("jobs_running").value(s.jobs_running);
  w.key("presence").value(s.presence);
  w.key("reasons").begin_array();
  for (const auto& r : s.reasons) w.value(r);
  w.end_array();
  w.key("schema").value(1);
  w.key("ts").value(s.ts);
  w.key("version").value(s.version);
  w.key("veto").value(s.veto);
  w.end_object();
  return w.take();
}

core::sys::SysResult<void> write_runtime_snapshot(const std::filesystem::path& path,
                                                  std::string_view text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  core::sys::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return core::sys::last_error("open", tmp.string());
  // A leftover temporary file of another mode is made owner-only too.
  if (::fchmod(fd.get(), 0600) != 0) return core::sys::last_error("fchmod", tmp.string());
  if (!util::write_all(fd.get(), text)) return core::sys::last_error("write", tmp.string());
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return core::sys::last_error("rename", tmp.string());
  return {};
}

}  // namespace merovane::agent::serve
