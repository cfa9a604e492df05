#pragma once
// The fabric services a client's repositories declare, as recorded in `fabric-offers.json` in the
// home directory, and the coordinator's helpers over them:
//
//   auto offers = merovane::core::fabric::load_offers(paths);      // never fails: bad file = empty
//   for (const ServiceDecl& s : fabric::union_services(offers)) {   // one per name, 30-day expiry
//     auto target = s.air_host_port();                              // {"localhost", 5432}
//     if (target && fabric::air_target_allowed(target->first, cfg.fabric.allow_air_hosts)) ...
//     services.push_back(s.to_wire());                              // proto FabricService
//   }
//   auto id = fabric::air_id(paths.home);                           // 12 hex digits, or none

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "proto/fabric.h"
#include "proto/json_writer.h"

namespace merovane::core::fabric {

/// One declared fabric service.
struct ServiceDecl {
  std::string name;                  ///< the union keeps one declaration per name
  std::string air;                   ///< "host:port" as seen from the Mac; empty host = localhost
  proto::fabric::FabricProbe probe;
  bool required = false;

  /// `air` split at its last ":": the host (unchanged, "localhost" when empty) and a decimal port
  /// of 0..65535 (one leading "+" allowed); nullopt when it does not split so.
  std::optional<std::pair<std::string, std::uint16_t>> air_host_port() const;
  /// The offered service: name, probe and required flag.
  proto::fabric::FabricService to_wire() const;
  bool operator==(const ServiceDecl&) const = default;
};

/// The whole offers file.
struct FabricOffers {
  std::uint32_t schema = 0;                                 ///< read, used by nothing
  std::map<std::string, std::vector<ServiceDecl>> repos;    ///< by repository name, byte order
  std::map<std::string, std::uint64_t> recorded;            ///< Unix second of the last record
  bool operator==(const FabricOffers&) const = default;
};

/// How long an unrefreshed repository's offers stay in the union: 30 days.
inline constexpr std::uint64_t kOfferMaxAgeSecs = 2592000;

/// Reads fabric-offers.json in `paths.home`; a missing, unreadable or malformed file anywhere
/// (one bad declaration included) reads as no offers.
FabricOffers load_offers(const paths::Paths& paths);
/// The same over the file's text.
FabricOffers parse_offers(std::string_view text);

/// Every repository's declarations merged into one list sorted by name: repositories in byte
/// order of their names, each in its own order, the first declaration of a name wins (a repeat
/// with another air target is logged as a conflict); repositories recorded more than 30 days ago
/// are skipped (logged).
std::vector<ServiceDecl> union_services(const FabricOffers& offers);
/// The same at a given time; nullopt: the clock is unusable and nothing expires.
std::vector<ServiceDecl> union_services_at(const FabricOffers& offers,
                                           std::optional<std::uint64_t> now_secs);

/// True for the loopback names "::1", "[::1]", "localhost", "127.0.0.1" and for a host listed
/// exactly in `allowed` (the [fabric] allow_air_hosts of config.toml).
bool air_target_allowed(std::string_view host, std::span<const std::string> allowed);

/// The first 6 bytes of the SHA-256 of `<dir>/id_ed25519.pub` (its bytes as stored) as 12
/// lowercase hex digits; nullopt when the file cannot be read.
std::optional<std::string> air_id(const std::filesystem::path& dir);

/// Compact JSON: {"name":..,"air":..,"probe":{..},"required":..}.
void write_json(proto::JsonWriter& w, const ServiceDecl& decl);
/// Compact JSON array of declarations ("[]" when empty).
std::string services_json(std::span<const ServiceDecl> decls);

}  // namespace merovane::core::fabric
