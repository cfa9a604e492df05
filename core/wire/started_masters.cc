#include "core/wire/started_masters.h"

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace merovane::core::wire {
namespace {

/// A master's control socket and the host `ssh -O` names with it.
using Masters = std::map<std::filesystem::path, std::string>;

std::mutex& masters_mutex() {
  static std::mutex m;
  return m;
}

Masters& noted_masters() {
  static Masters masters;
  return masters;
}

}  // namespace

void note_started_master(const Dial& dial, const paths::Paths& dirs) {
  if (dial.refusal()) return;
  std::lock_guard lock(masters_mutex());
  Masters& masters = noted_masters();
  masters.emplace(dial.control_socket(dirs), dial.host);
  if (dial.proxy_jump) masters.emplace(jump_control_socket(dirs, *dial.proxy_jump), *dial.proxy_jump);
}

bool master_noted(const std::filesystem::path& socket) {
  std::lock_guard lock(masters_mutex());
  return noted_masters().contains(socket);
}

void end_masters_left_behind(const Dial& dial, const paths::Paths& dirs,
                             std::chrono::milliseconds limit) {
  if (dial.refusal()) return;
  const std::filesystem::path socket = dial.control_socket(dirs);
  // No socket there, no master to end: the usual first dial costs no ssh run, and a file left
  // under the name is the dial's own stale socket to clear, not a master.
  const auto socket_there = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_socket(std::filesystem::symlink_status(path, ec));
  };
  if (!master_noted(socket) && socket_there(socket)) {
    close_master_at(socket, dial.host, limit);
  }
  if (dial.proxy_jump) {
    const std::filesystem::path jump = jump_control_socket(dirs, *dial.proxy_jump);
    if (!master_noted(jump) && socket_there(jump)) {
      close_master_at(jump, *dial.proxy_jump, limit);
    }
  }
}

void close_started_masters(std::chrono::milliseconds limit) {
  Masters masters;
  {
    std::lock_guard lock(masters_mutex());
    masters.swap(noted_masters());
  }
  std::vector<std::thread> runs;
  runs.reserve(masters.size());
  for (const auto& master : masters) {
    try {
      runs.emplace_back([&master, limit] { close_master_at(master.first, master.second, limit); });
    } catch (const std::system_error&) {
      // No thread to spare: this one waits for it.
      close_master_at(master.first, master.second, limit);
    }
  }
  for (auto& run : runs) run.join();
}

}  // namespace merovane::core::wire
