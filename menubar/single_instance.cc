/*
 * Decides at start-up whether this copy of the app runs or gives way to another with the same
 * bundle identifier. The claim first tries a lock file named after the identifier; winning it
 * means run, and finding it held means yield. When there is no usable runtime folder or the lock
 * fails for another reason, the running processes are scanned instead, their identifiers are
 * derived from their paths, and start times and pids settle who stays.
 */
#include "menubar/single_instance.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/log/log.h"
#include "menubar/bundle.h"

namespace merovane::menubar {
namespace {

constexpr std::string_view kInstanceTarget = "merovane_menubar::single_instance";

}  // namespace

std::string bundle_id_of_executable_path(std::string_view path) {
  // An installed copy carries the identity compiled into it, the same for every build.
  if (path.ends_with(kInstalledAgentSuffix)) return std::string(kInstalledAgentIdentifier);
  constexpr std::string_view kMacOS = "/Contents/MacOS/";
  auto at = path.rfind(kMacOS);
  if (at == std::string_view::npos) return {};
  // For "/opt/A.app/Contents/MacOS/A" this leaves "/opt/A.app". Searching from the end picks the
  // innermost bundle when one lies inside another.
  std::string_view app = path.substr(0, at);
  if (!app.ends_with(".app")) return {};
  // Any executable name will do: only the bundle's Info.json is read.
  AppBundle b = AppBundle::of_executable(std::filesystem::path(std::string(app)) / "Contents" /
                                         "MacOS" / "x");
  return b.identifier.value_or("");
}

bool yields_to(const AgentInstance& own, const std::vector<AgentInstance>& others) {
  for (const auto& other : others) {
    if (other.pid == own.pid || other.bundle_id != own.bundle_id) continue;
    // Differing start times settle the pair alone: an own copy with pid 300 from 10:00 stays
    // beside pid 200 from 10:05, although 200 is lower. The pid counts only when the times are
    // equal or one is unknown, so two copies that see the same data do not both yield to each
    // other.
    if (own.launch_date && other.launch_date && *own.launch_date != *other.launch_date) {
      if (*other.launch_date < *own.launch_date) return true;
      continue;
    }
    if (other.pid < own.pid) return true;
  }
  return false;
}

bool should_yield_to_an_earlier_instance(
    pid_t own_pid, const std::string& own_bundle_id, const std::vector<ProcessEntry>& running,
    const std::function<std::string(std::string_view)>& id_of) {
  const ProcessEntry* own_entry = nullptr;
  for (const auto& e : running) {
    if (e.pid == own_pid) own_entry = &e;
  }
  // Without its own entry this copy has no start time to compare, so it keeps running.
  if (own_entry == nullptr) return false;
  AgentInstance own{own_pid, own_entry->started, own_bundle_id};
  std::vector<AgentInstance> others;
  for (const auto& e : running) {
    if (e.pid == own_pid) continue;
    others.push_back(AgentInstance{e.pid, e.started, id_of(e.path)});
  }
  return yields_to(own, others);
}

bool should_yield_to_an_earlier_instance() {
  AppBundle self = AppBundle::current();
  return should_yield_to_an_earlier_instance(::getpid(), self.identifier.value_or(""),
                                             scan_agents());
}

std::filesystem::path instance_lock_path(const std::filesystem::path& runtime_dir,
                                         std::string_view bundle_id) {
  std::string name = "merovane-agent";
  if (!bundle_id.empty()) name += '-';
  // The bytes are taken as unsigned so that those above 127 format as two hex digits. "a/b"
  // becomes "merovane-agent-a%2Fb.lock", and "%" itself becomes "%25", which keeps a literal
  // "a%2Fb" apart from it.
  for (unsigned char c : bundle_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  return runtime_dir / (name + ".lock");
}

InstanceClaim claim_single_instance() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || run[0] != '/') return {should_yield_to_an_earlier_instance(), {}};
  AppBundle self = AppBundle::current();
  const std::filesystem::path path = instance_lock_path(run, self.identifier.value_or(""));
  auto lock = core::fs::FileLock::try_acquire(path);
  // The lock moves into the result, so the caller must keep the returned claim for as long as the
  // app runs; dropping it would let a later copy acquire the file.
  if (lock) return {false, std::move(*lock)};
  // Only a lock held elsewhere proves that another copy is there. Other errors, such as a folder
  // that cannot be written, say nothing about that and lead to the process comparison.
  if (core::fs::FileLock::is_held(lock.error())) return {true, {}};
  MV_WARN(kInstanceTarget, "cannot use the single-copy lock: comparing running copies",
          {{"error", lock.error().text()}});
  return {should_yield_to_an_earlier_instance(), {}};
}

}  // namespace merovane::menubar
