#pragma once
// workspace_apply: brings a pool's worktree to exactly a client's state (its HEAD commit, its
// working-tree content laid over it as unstaged changes, warm caches untouched, `.env` rendered
// from the client's text), records the pool contract, and answers what the worktree now holds.
//
// The request task runs, on the blocking pool:
//   1. `workspace_apply_fast_path` under a shared lease tried without waiting; an outcome or a
//      refusal is the answer;
//   2. on `NotApplied` (or when the shared lease is busy), `workspace_apply` under the exclusive
//      lease (waited for at most `WorkspaceSettings::lease_wait`).
// Both are blocking calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "agent/workspace/contract.h"
#include "agent/workspace/pool_name.h"
#include "agent/workspace/refusal.h"
#include "proto/control/control.h"
#include "proto/control/workspace_records.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

/// The clock skew an apply accepts, in milliseconds (the bound itself passes).
inline constexpr std::uint64_t kSkewBoundMs = 2000;

/// A workspace_apply as the apply reads it.
struct ApplyRequest {
  PoolName pool;
  std::string head_oid;
  std::string tree_oid;
  std::vector<std::string> warm;
  std::vector<proto::control::ParityProbe> parity;
  std::vector<proto::control::CacheEnvRow> cache_env;
  std::vector<std::string> jobs_env;
  std::vector<proto::control::PrepareStep> prepare;
  std::uint64_t skew_ms = 0;  ///< |client_ts_ms - the worker's clock when the message arrived|
  std::optional<std::string> env_render;  ///< wiped when the request is dropped
  std::optional<std::string> commit_oid;  ///< pushed as refs/merovane/incoming/<commit_oid>
  std::optional<std::string> login_path;  ///< PATH for rustc and the parity probes

  explicit ApplyRequest(PoolName pool_name) : pool(std::move(pool_name)) {}
  ApplyRequest(const ApplyRequest&) = default;
  ApplyRequest(ApplyRequest&&) = default;
  ApplyRequest& operator=(const ApplyRequest&) = default;
  ApplyRequest& operator=(ApplyRequest&&) = default;
  ~ApplyRequest();

  /// From the message (whose `repo` is `pool`, checked), the skew measured at its arrival and
  /// the login PATH.
  static ApplyRequest from_message(PoolName pool, proto::control::WorkspaceApply message,
                                   std::uint64_t skew_ms, std::optional<std::string> login_path);
};

/// What workspace_applied carries besides the pool name.
struct ApplyOutcome {
  std::string tree_id_recomputed;
  std::string status_porcelain;
  std::string head_oid;
  std::vector<proto::control::ParityAnswer> parity;
  std::optional<std::string> rustc_in_tree;
  bool operator==(const ApplyOutcome&) const = default;
};

/// The fast path could not answer: run the full apply.
struct NotApplied {
  bool operator==(const NotApplied&) const = default;
};

using FastPathResult = std::variant<NotApplied, ApplyOutcome, WorkspaceRefusal>;

/// The contract an apply with this request records: none when warm, cache_env, jobs_env and
/// prepare are all empty (the contract is then cleared).
std::optional<PoolContract> requested_contract(const ApplyRequest& request);

/// The full apply. Refusals: object ids, simulated refusal, `ensure_repo`'s, clock skew,
/// "workspace '{}' not initialized", a classified git step, the env stage's.
tl::expected<ApplyOutcome, WorkspaceRefusal> workspace_apply(WorkspaceManager& manager,
                                                             const ApplyRequest& request);

/// Answers from the worktree as it is when it already holds the request (HEAD, tree, env and
/// contract); never fetches, resets, cleans or reads a tree into it.
FastPathResult workspace_apply_fast_path(WorkspaceManager& manager, const ApplyRequest& request);

/// `MEROVANE_SIM_APPLY_REFUSE` ("pool_unhealthy@<path>" or "sync_integrity@<path>") when
/// simulations apply and the work directory lies at or below the path.
std::optional<WorkspaceRefusal> simulated_apply_refusal(const WorkspaceManager& manager);

/// The first line of `rustc --version` run in the worktree (so a toolchain file there selects the
/// compiler), `MEROVANE_SIM_RUSTC` when simulations apply; none when rustc cannot answer within
/// `bound`.
std::optional<std::string> probe_rustc_in_tree(const std::filesystem::path& worktree,
                                               const std::optional<std::string>& login_path,
                                               std::chrono::milliseconds bound);

}  // namespace merovane::agent::workspace
