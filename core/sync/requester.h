#pragma once
// Who asked: the one key that waits, admission arms and the audit count a request against.
//
// A gated connection runs a member's restricted key, so its member is who it is, whatever client
// id or air id its hello claims. Any other connection holds the owner's key and is known by the
// name it gives: its air id, else its client id. The kinds never compare equal, so an ungated
// client that calls itself "member alice" shares nothing with alice.

#include <compare>
#include <cstdint>
#include <string>

namespace merovane::core::sync {

struct Requester {
  enum class Kind : std::uint8_t { member, air, client };

  Kind kind = Kind::client;
  std::string name;

  static Requester of_member(std::string member) { return {Kind::member, std::move(member)}; }
  static Requester of_air(std::string air_id) { return {Kind::air, std::move(air_id)}; }
  static Requester of_client(std::string client_id) { return {Kind::client, std::move(client_id)}; }

  /// As texts name it: "member alice" for a member, else the id itself.
  std::string text() const { return kind == Kind::member ? "member " + name : name; }

  friend auto operator<=>(const Requester&, const Requester&) = default;
  friend bool operator==(const Requester&, const Requester&) = default;
};

}  // namespace merovane::core::sync
