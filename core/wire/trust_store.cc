/*
 * Keeps pinned host keys in memory and on disk, and copies a host's keys to the id of a dial.
 * Parsing splits the file into kept lines and a map of pins; a lookup merges hashed lines with
 * that map, and text() joins both into a file again. Changes that start from the file go through
 * update, which holds one lock over load, change and save. ensure_alias_pin gathers its candidate
 * names before that lock and checks the pin again under it.
 */
#include "core/wire/trust_store.h"

#include <fcntl.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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

/// The bytes of padded base64 text; none when it is not that.
std::optional<std::string> from_base64(std::string_view text) {
  // Padded base64 comes in whole groups of four characters; the upper bound also keeps the length
  // well within the int that the decoder takes.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  // Every four characters give three bytes, so the 28 characters of a 20-byte hash need 21 bytes
  // here, the last one standing for padding.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

/// The key type of "type body".
std::string_view key_type(std::string_view key) { return key.substr(0, key.find(' ')); }

/// Adds `key` to `keys` in place of one of its type.
void put_key(std::vector<std::string>& keys, std::string key) {
  // Replacing in place keeps one key per type and lets the last key given win; a new type goes to
  // the end.
  for (auto& k : keys) {
    if (key_type(k) == key_type(key)) {
      k = std::move(key);
      return;
    }
  }
  keys.push_back(std::move(key));
}

}  // namespace

// Recomputes the MAC from the decoded salt and compares it with the decoded hash. The name is used
// byte for byte, so the caller must pass it normalized, as keys_of does; "Build1" and "build1"
// give different MACs.
bool hashed_host_matches(std::string_view field, std::string_view name) {
  constexpr std::string_view kMagic = "|1|";
  if (field.substr(0, kMagic.size()) != kMagic) return false;
  field.remove_prefix(kMagic.size());
  const auto bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = from_base64(field.substr(0, bar));
  const auto hash = from_base64(field.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // The size check comes before the comparison below, which reads mac_size bytes from both sides.
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
           &mac_size) == nullptr ||
      mac_size != hash->size()) {
    return false;
  }
  return CRYPTO_memcmp(mac, hash->data(), mac_size) == 0;
}

// All trailing dots go, not just one: "ops@Build1.." becomes "build1". A "[host]:port" name keeps
// its brackets and port.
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
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (line.front() == '#' || line.front() == '@' || line.front() == '|') {
      store.kept.emplace_back(line);
      continue;
    }
    auto f = fields(line);
    if (f.size() < 3) continue;
    // Fields after the third, such as a key's comment, are not stored and so are not written back.
    store.pin(f[0], std::string(f[1]) + " " + std::string(f[2]));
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
  for (const auto& [host, keys] : pins) {
    for (const auto& key : keys) pin_lines.push_back(host + " " + key);
  }
  // Keys of one host stand in the order they were pinned; sorting whole lines makes the file
  // independent of that order.
  std::sort(pin_lines.begin(), pin_lines.end());
  lines.insert(lines.end(), pin_lines.begin(), pin_lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // An empty store therefore gives a single newline, which parse reads back as an empty store.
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
  // The lock file lies in the home, so the directory has to exist before the lock is taken.
  if (auto ec = paths::make_home_dirs(dirs.home)) {
    return tl::unexpected(sys::SysError{"mkdir", dirs.home.string(), ec.value()});
  }
  auto lock_path = dirs.home / "known_hosts.lock";
  auto lock = fs::FileLock::acquire(lock_path);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // Loading must follow the lock: a store read earlier could miss a pin written meanwhile, and
  // saving it would drop that pin. The lock object lives until the return, after the save.
  TrustStore store = load(dirs);
  if (!change(store)) return {};
  return store.save(dirs);
}

void TrustStore::pin(std::string_view host, std::string key) {
  put_key(pins[normalize(host)], std::move(key));
}

std::vector<std::string> TrustStore::keys_of(std::string_view host) const {
  const std::string name = normalize(host);
  std::vector<std::string> keys;
  for (const auto& line : kept) {
    // parse skips blank lines, so a kept line has a first character to look at; code that adds to
    // kept must hold to that.
    if (line.front() != '|') continue;
    auto f = fields(line);
    if (f.size() >= 3 && hashed_host_matches(f[0], name)) {
      put_key(keys, std::string(f[1]) + " " + std::string(f[2]));
    }
  }
  if (auto it = pins.find(name); it != pins.end()) {
    // Plain pins are put in after the hashed ones, so that put_key lets them replace a hashed key
    // of the same type.
    for (const auto& key : it->second) put_key(keys, key);
  }
  return keys;
}

bool TrustStore::pinned(std::string_view host) const { return !keys_of(host).empty(); }

std::vector<std::string> TrustStore::repin_under_id(std::string_view id,
                                                    const std::vector<std::string>& candidates) {
  // The order of candidates decides: the first with a key supplies the whole set, and keys of
  // later ones are not mixed in. Keys found on a hashed line become plain pins under the id.
  for (const auto& c : candidates) {
    std::vector<std::string> keys = keys_of(c);
    if (keys.empty()) continue;
    pins[normalize(id)] = keys;
    return keys;
  }
  return {};
}

void Dial::ensure_alias_pin(const paths::Paths& dirs) const {
  if (refusal()) return;
  // An id that is already pinned ends here, with neither the ssh run nor the lock.
  if (TrustStore::load(dirs).pinned(id)) return;
  std::vector<std::string> names = {host};
  // "ssh -G" may take a while; it runs before the lock is taken, not under it.
  if (auto resolved = resolved_hostname(host)) names.push_back(*resolved);
  // On another port ssh (and "ssh-keyscan -p") keeps a host's key under "[host]:port", and
  // looks there first.
  std::vector<std::string> candidates;
  for (const auto& name : names) {
    // The name is normalized before it is bracketed, because normalize on the whole would cut
    // "[ops@build1]:2222" to "build1]:2222" and would miss a dot before the bracket.
    if (port && *port != 22) candidates.push_back(fmt::format("[{}]:{}", normalize(name), *port));
    candidates.push_back(name);
  }
  (void)TrustStore::update(dirs, [&](TrustStore& store) {
    // Another process may have pinned the id since the first check; its keys stay, and returning
    // false skips the write.
    if (store.pinned(id)) return false;
    return !store.repin_under_id(id, candidates).empty();
  });
}

}  // namespace merovane::core::wire
