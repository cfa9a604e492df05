/*
 * Settles which names in a pool's worktree count as cache, and collects answers to parity probes.
 * Both list builders start from kDefaultWarm: normalise_warm adds the requested names that pass
 * its checks, while warm_paths returns the list held in manager.warm_names or builds one from the
 * pool's contract and stores it there. Parity answers come from a simulated table when simulations
 * are allowed, and otherwise from running the probe.
 */
#include "agent/workspace/warm.h"

#include <cstdlib>
#include <map>

#include "agent/jobs/requirements.h"
#include "agent/workspace/contract.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "core/log/log.h"
#include "core/test_overrides.h"
#include "core/text/join.h"

namespace merovane::agent::workspace {

namespace {

bool warm_bad_piece(std::string_view name) {
  // Each pass tests one piece and cuts it off with its slash, so "a/../b" fails on its second
  // piece and "a//b" on the empty one.
  for (;;) {
    auto slash = name.find('/');
    std::string_view piece = name.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    name.remove_prefix(slash + 1);
  }
}

// Matches in any ASCII letter case, since on a file system that ignores case ".GIT" opens the same
// directory.
bool warm_is_git_dir(std::string_view name) {
  if (name.size() != 4) return false;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == ".git";
}

}  // namespace

bool simulations_allowed() {
  return core::simulations_allowed();
}

std::vector<std::string> normalise_warm(const std::vector<std::string>& requested) {
  std::vector<std::string> warm(std::begin(kDefaultWarm), std::end(kDefaultWarm));
  for (std::string name : requested) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    // The slashes are trimmed before these tests: "/" is empty by now and dropped, and "target/"
    // is found below as a duplicate of the default.
    if (name.empty() || name.front() == '/' || warm_bad_piece(name) || warm_is_git_dir(name)) {
      continue;
    }
    if (std::find(warm.begin(), warm.end(), name) != warm.end()) continue;
    warm.push_back(std::move(name));
  }
  return warm;
}

std::vector<std::string> warm_paths(WorkspaceManager& manager, const std::string& pool) {
  if (auto known = manager.warm_names.get(pool)) return *known;
  std::vector<std::string> warm(std::begin(kDefaultWarm), std::end(kDefaultWarm));
  auto doc = read_contract(manager.contract_path(pool));
  // Returned without being stored, so the next call tries the contract again instead of keeping
  // the bare defaults.
  if (!doc) return warm;
  for (auto& name : contract_warm(*doc)) {
    if (std::find(warm.begin(), warm.end(), name) == warm.end()) warm.push_back(std::move(name));
  }
  manager.warm_names.set(pool, warm);
  return warm;
}

std::vector<proto::control::ParityAnswer> parity_answers(
    const std::filesystem::path& worktree, const std::optional<std::string>& login_path,
    const std::vector<proto::control::ParityProbe>& probes, std::chrono::milliseconds bound) {
  std::map<std::string, std::string> simulated;
  const char* sim = std::getenv(core::test_env::kSimParity);
  if (simulations_allowed() && sim != nullptr) {
    std::string_view rest = sim;
    while (true) {
      // For "a=1;b=x=y" this yields a → "1" and b → "x=y", as only the first "=" splits. An entry
      // without "=" is ignored, and a repeated name keeps its last text.
      auto semi = rest.find(';');
      std::string_view entry = rest.substr(0, semi);
      if (auto eq = entry.find('='); eq != std::string_view::npos) {
        simulated[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  std::vector<proto::control::ParityAnswer> answers;
  for (const auto& probe : probes) {
    proto::control::ParityAnswer answer{probe.name, std::nullopt};
    // A simulated text, even an empty one, counts as an answer, and the probe is then not run.
    if (auto it = simulated.find(probe.name); it != simulated.end()) {
      answer.answer = it->second;
    } else {
      answer.answer = jobs::probe_first_line(worktree.string(), probe.probe, login_path, bound);
    }
    if (!answer.answer) {
      MV_WARN(kTarget, "parity: the probe answered nothing (absent, failed, or slower than the bound)",
              {{"probe", probe.name}, {"argv", core::text::join(probe.probe, " ")}});
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace merovane::agent::workspace
