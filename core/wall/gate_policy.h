#pragma once
// What a hardened member's key may run. sshd starts `merovaned gate --member M` for every session
// of such a key and hands over the client's requested command; the policy turns that text into
// the relay, one of a few machine verbs with arguments from an allow-list, or a refusal.
//
//   core::wall::GateFacts facts{book.air_ids_of(member), lease_principal_in_force};
//   auto d = core::wall::gate_policy(member, requested, home, facts);
//
// It is pure: the caller reads the members book and the ceremony lease and passes what matters.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::core::wall {

/// Splits a requested command into words the way a careful shell would, refusing (none) on any
/// unquoted shell metacharacter ($ & ( ) ; < > \ ` |) or an unclosed quote. Single and double
/// quotes both quote literally; Unicode whitespace separates words. The input must be UTF-8.
std::optional<std::vector<std::string>> split_command_words(std::string_view text);

/// What the gate learnt outside the requested command.
struct GateFacts {
  /// The air ids the members book lists for the gate's member.
  std::vector<std::string> member_air_ids;
  /// The principal of the ceremony lease while it is in force; none without one.
  std::optional<std::string> lease_principal;
};

struct GateDecision {
  enum class Kind { Relay, Run, Refuse };
  Kind kind = Kind::Refuse;
  /// Run: the verb and its arguments; the program is always the gate's own executable.
  std::vector<std::string> args;
  /// Refuse: the reason, printed after "merovaned gate: ".
  std::string text;
};

/// The whole policy; `home` is HOME's text (empty when unset).
GateDecision gate_policy(std::string_view member, const std::optional<std::string>& requested,
                         std::string_view home, const GateFacts& facts);

}  // namespace merovane::core::wall
