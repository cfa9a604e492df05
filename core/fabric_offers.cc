/*
 * Loads the service declarations stored per repository in a JSON file in the home directory and
 * merges them into one list with a single entry per service name. load_offers passes the bytes to
 * parse_offers, which accepts the document as a whole or returns empty offers; union_services then
 * supplies the clock, and union_services_at drops expired repositories and settles name clashes.
 * The other functions split and check an air target, derive an id from a public key file and write
 * declarations as JSON.
 */
#include "core/fabric_offers.h"

#include <openssl/evp.h>

#include <chrono>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "proto/json/record.h"
#include "proto/json/value.h"

namespace merovane::core::fabric {

namespace {

constexpr std::string_view kTarget = "merovane_core::fabric";

namespace pj = proto::json;

/// The offers of every repository of a machine: a few kilobytes.
constexpr std::size_t kMaxOffersFileBytes = std::size_t{4} << 20;

// The number passed to RecordReader in read_offers is a position in this list, so reordering it
// would read the wrong member; kDeclKeys and read_decl are tied in the same way.
constexpr std::string_view kOfferKeys[] = {"schema", "repos", "recorded"};
constexpr std::string_view kDeclKeys[] = {"name", "air", "probe", "required"};

std::optional<ServiceDecl> read_decl(const pj::Value& v) {
  if (v.is_array() && v.items.size() != 4) return std::nullopt;
  pj::RecordReader r(v, kDeclKeys, pj::UnknownKeys::kSkip, "struct ServiceDecl");
  ServiceDecl d;
  d.name = r.text(0, pj::Need::kRequired);
  d.air = r.text(1, pj::Need::kRequired);
  const pj::Value* probe = r.require(2);
  d.required = r.boolean(3, pj::Need::kRequired);
  if (!r.ok() || probe == nullptr) return std::nullopt;
  auto p = proto::fabric::probe_from_json(*probe);
  if (!p) return std::nullopt;
  d.probe = std::move(*p);
  return d;
}

std::optional<FabricOffers> read_offers(const pj::Value& v) {
  if (v.is_array() && v.items.size() > 3) return std::nullopt;
  pj::RecordReader r(v, kOfferKeys, pj::UnknownKeys::kSkip, "struct FabricOffers");
  FabricOffers offers;
  offers.schema = r.u32(0, pj::Need::kDefault);
  if (!r.ok()) return std::nullopt;
  if (const pj::Value* repos = r.get(1)) {
    if (!repos->is_object()) return std::nullopt;
    for (const pj::Member& m : repos->members) {  // a repeated name: the later one stays
      if (!m.value.is_array()) return std::nullopt;
      std::vector<ServiceDecl> decls;
      for (const pj::Value& item : m.value.items) {
        auto d = read_decl(item);
        // One unreadable declaration rejects the whole document, not just its repository.
        if (!d) return std::nullopt;
        decls.push_back(std::move(*d));
      }
      offers.repos[m.key] = std::move(decls);
    }
  }
  if (const pj::Value* recorded = r.get(2)) {
    if (!recorded->is_object()) return std::nullopt;
    for (const pj::Member& m : recorded->members) {
      auto ts = pj::to_unsigned(m.value, UINT64_MAX, "u64");
      if (!ts) return std::nullopt;
      offers.recorded[m.key] = *ts;
    }
  }
  return offers;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> ServiceDecl::air_host_port() const {
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port 8080, and ":8080" gives
  // localhost. Text without a colon yields nothing.
  std::size_t colon = air.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = core::text::parse_decimal<std::uint16_t>(std::string_view(air).substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host = air.substr(0, colon);
  if (host.empty()) host = "localhost";
  return std::pair{std::move(host), *port};
}

proto::fabric::FabricService ServiceDecl::to_wire() const {
  return proto::fabric::FabricService{name, probe, required};
}

FabricOffers parse_offers(std::string_view text) {
  // Broken encoding, syntax and shape all end in empty offers, as an unreadable file does in
  // load_offers, so callers cannot tell these cases from having no offers.
  if (!text::is_valid_utf8(text)) return {};
  auto value = pj::parse(text);
  if (!value) return {};
  return read_offers(*value).value_or(FabricOffers{});
}

FabricOffers load_offers(const paths::Paths& paths) {
  auto bytes = fs::read_home_file(paths.home / paths::kFabricOffersJson,
                                  fs::HomeFileKind{.max_bytes = kMaxOffersFileBytes});
  if (!bytes) return {};
  return parse_offers(*bytes);
}

std::vector<ServiceDecl> union_services_at(const FabricOffers& offers,
                                           std::optional<std::uint64_t> now_secs) {
  std::map<std::string, ServiceDecl> by_name;
  for (const auto& [repo, decls] : offers.repos) {
    auto rec = offers.recorded.find(repo);
    // Without a recorded time or a current time, a repository's offers do not expire.
    if (rec != offers.recorded.end() && now_secs) {
      // A time recorded in the future counts as age 0, since the unsigned difference would wrap;
      // an age equal to kOfferMaxAgeSecs is still kept.
      std::uint64_t age = *now_secs > rec->second ? *now_secs - rec->second : 0;
      if (age > kOfferMaxAgeSecs) {
        MV_INFO(kTarget, "fabric offer expired (>30d unrefreshed) - skipping", {{"repo", repo}});
        continue;
      }
    }
    for (const ServiceDecl& d : decls) {
      // try_emplace keeps the first declaration met, with its probe and required flag; the map
      // also leaves the result sorted by name.
      auto [it, inserted] = by_name.try_emplace(d.name, d);
      if (!inserted && it->second.air != d.air) {
        MV_WARN(kTarget, "conflicting fabric target for one service name - keeping the first",
                {{"service", d.name}, {"repo", repo}, {"kept", it->second.air}, {"ignored", d.air}});
      }
    }
  }
  std::vector<ServiceDecl> out;
  out.reserve(by_name.size());
  for (auto& [name, d] : by_name) out.push_back(std::move(d));
  return out;
}

std::vector<ServiceDecl> union_services(const FabricOffers& offers) {
  using namespace std::chrono;
  auto since = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::optional<std::uint64_t> now;
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time and
  // so expire old and new offers alike; no time is passed instead.
  if (since >= 0) now = static_cast<std::uint64_t>(since);
  return union_services_at(offers, now);
}

bool air_target_allowed(std::string_view host, std::span<const std::string> allowed) {
  if (host == "::1" || host == "[::1]" || host == "localhost" || host == "127.0.0.1") return true;
  for (const auto& a : allowed) {
    if (host == a) return true;
  }
  return false;
}

std::optional<std::string> air_id(const std::filesystem::path& dir) {
  auto bytes = fs::read_file(std::filesystem::path(dir.string() + "/id_ed25519.pub"));
  if (!bytes) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers every byte of the file, so a changed key comment or line end changes the id
  // too.
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len < 6) {
    return std::nullopt;
  }
  std::string out;
  // Six bytes at two digits each give 12 characters; the zero padding keeps 0x0a as "0a".
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

void write_json(proto::JsonWriter& w, const ServiceDecl& decl) {
  w.begin_object();
  w.key("name").value(decl.name);
  w.key("air").value(decl.air);
  w.key("probe");
  proto::fabric::json_write(w, decl.probe);
  // Written even when false, since read_decl refuses an object without it.
  w.key("required").value(decl.required);
  w.end_object();
}

std::string services_json(std::span<const ServiceDecl> decls) {
  proto::JsonWriter w;
  w.begin_array();
  for (const auto& d : decls) write_json(w, d);
  w.end_array();
  return w.take();
}

}  // namespace merovane::core::fabric
