#include "core/wire/trust_store.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/file_lock.h"
#include "core/paths.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/unique_fd.h"
#include "core/text/trim.h"
#include "core/text/utf8.h"

namespace merovane::core::wire {

namespace {

using text::kAsciiSpace;
using text::trim_ascii_space;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kAsciiSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = line.find_first_of(kAsciiSpace, i);
    if (j == std::string_view::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::filesystem::path pin_file(const paths::Paths& dirs) { return dirs.home / "known_hosts"; }

}  // namespace

std::string normalize(std::string_view host) {
  auto at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TrustStore TrustStore::parse(std::string_view text) {
  TrustStore store;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim_ascii_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (line.front() == '#' || line.front() == '@' || line.front() == '|') {
      store.kept.emplace_back(line);
      continue;
    }
    auto f = fields(line);
    if (f.size() < 3) continue;
    store.pins[normalize(f[0])] = std::string(f[1]) + " " + std::string(f[2]);
  }
  return store;
}

TrustStore TrustStore::load(const paths::Paths& dirs) {
  // Pins may be edited or linked by hand, as a known_hosts file is.
  auto bytes = fs::read_home_file(pin_file(dirs), fs::HomeFileKind{.hand_written = true});
  if (!bytes) return {};
  if (!text::is_valid_utf8(*bytes)) return {};
  return parse(*bytes);
}

std::string TrustStore::text() const {
  std::vector<std::string> lines = kept;
  std::vector<std::string> pin_lines;
  for (const auto& [host, key] : pins) pin_lines.push_back(host + " " + key);
  std::sort(pin_lines.begin(), pin_lines.end());
  lines.insert(lines.end(), pin_lines.begin(), pin_lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

sys::SysResult<void> TrustStore::save(const paths::Paths& dirs) const {
  if (auto ec = paths::make_home_dirs(dirs.home)) {
    return tl::unexpected(sys::SysError{"mkdir", dirs.home.string(), ec.value()});
  }
  return fs::write_file_atomic(
      pin_file(dirs), text(),
      fs::AtomicWriteOptions{.mode = paths::kHomeFileMode, .honour_umask = true});
}

sys::SysResult<void> TrustStore::update(const paths::Paths& dirs,
                                        const std::function<bool(TrustStore&)>& change) {
  if (auto ec = paths::make_home_dirs(dirs.home)) {
    return tl::unexpected(sys::SysError{"mkdir", dirs.home.string(), ec.value()});
  }
  auto lock_path = dirs.home / "known_hosts.lock";
  auto lock = fs::FileLock::acquire(lock_path);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  TrustStore store = load(dirs);
  if (!change(store)) return {};
  return store.save(dirs);
}

bool TrustStore::pinned(std::string_view host) const { return pins.count(normalize(host)) > 0; }

std::optional<std::string> TrustStore::repin_under_id(std::string_view id,
                                                      const std::vector<std::string>& candidates) {
  if (pins.empty()) return std::nullopt;
  for (const auto& c : candidates) {
    auto it = pins.find(normalize(c));
    if (it == pins.end()) continue;
    std::string key = it->second;
    pins[normalize(id)] = key;
    return key;
  }
  return std::nullopt;
}

void Dial::ensure_alias_pin(const paths::Paths& dirs) const {
  if (refusal()) return;
  if (TrustStore::load(dirs).pinned(id)) return;
  std::vector<std::string> names = {host};
  // "ssh -G" may take a while; it runs before the lock is taken, not under it.
  if (auto resolved = resolved_hostname(host)) names.push_back(*resolved);
  // On another port ssh (and "ssh-keyscan -p") keeps a host's key under "[host]:port", and
  // looks there first.
  std::vector<std::string> candidates;
  for (const auto& name : names) {
    if (port && *port != 22) candidates.push_back(fmt::format("[{}]:{}", normalize(name), *port));
    candidates.push_back(name);
  }
  (void)TrustStore::update(dirs, [&](TrustStore& store) {
    if (store.pinned(id)) return false;
    return store.repin_under_id(id, candidates).has_value();
  });
}

}  // namespace merovane::core::wire
