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
