#pragma once
// The slow half of the workspace requests: each task waits for its pool's lease, runs the
// workspace operation on the blocking pool, gives the lease back and sends its one answer on
// the connection's control lane. The dispatcher spawns them detached, so the connection keeps
// serving meanwhile. The dispatcher has checked the pool name already: each task takes it as a
// `PoolName`. The git runs wait in the line of the requester, among the long waits; a task whose
// connection is gone before its turn leaves the line and runs nothing (nobody waits for its
// answer, and its place would delay the live requests behind it), while one already running
// finishes and only its answer is lost. Each holds its ticket among the tasks in flight until
// its answer is queued, so a stopping daemon waits for it.
//
//   TasksInFlight::Ticket ticket = in_flight.enter();
//   TaskLine line{peer.requester_key(), conn.gone};
//   asio::co_spawn(ex, workspace_init_task(pool, manager, mux, line, std::move(ticket)),
//                  core::telemetry::log_panics());

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/workspace/apply.h"
#include "agent/serve/tasks_in_flight.h"
#include "agent/workspace/manager.h"
#include "core/sync/requester.h"
#include "core/sync/stop_signal.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// Whose line a task's git runs wait in, and the signal that its connection went away.
struct TaskLine {
  core::sync::Requester who;
  std::shared_ptr<core::sync::StopSignal> gone;  ///< null: never goes
};

/// Answers workspace_ready or workspace_refused.
asio::awaitable<void> workspace_init_task(workspace::PoolName pool,
                                          std::shared_ptr<workspace::WorkspaceManager> manager,
                                          core::wire::MuxHandle mux, TaskLine line,
                                          TasksInFlight::Ticket ticket);

/// The fast attempt under a shared lease tried at once, else the full apply under the exclusive
/// lease; answers workspace_applied or workspace_refused.
asio::awaitable<void> workspace_apply_task(workspace::ApplyRequest request,
                                           std::shared_ptr<workspace::WorkspaceManager> manager,
                                           core::wire::MuxHandle mux, TaskLine line,
                                           TasksInFlight::Ticket ticket);

/// Answers workspace_captured or workspace_refused.
asio::awaitable<void> workspace_capture_task(workspace::PoolName pool,
                                             std::shared_ptr<workspace::WorkspaceManager> manager,
                                             core::wire::MuxHandle mux, TaskLine line,
                                             TasksInFlight::Ticket ticket);

/// The workspace settings after the test-only overrides of the lease wait and the git deadline
/// (MEROVANE_WS_LEASE_WAIT_MS, MEROVANE_WS_GIT_DEADLINE_MS, core/test_overrides.h).
workspace::WorkspaceSettings workspace_settings_from_env();

/// How the worktrees are written under `user_umask`, the mask serve was started with, without
/// the write bits of group and others: git through the job wrapper of the daemon's program `exe`
/// (the lean one beside it when there), which sets that mask and becomes git; directly when the
/// daemon's own mask `own_umask` is it.
workspace::WorktreeMask worktree_mask_for(const std::filesystem::path& exe, mode_t user_umask,
                                          mode_t own_umask);

/// How the daemon of program `exe` starts git from now on: the program found once on its
/// search path, by its absolute path, and its held folders pinned by the job wrapper when this
/// system lets the wrapper make a namespace of its own (tried here once). Sets it for every
/// later run (`workspace::set_git_launch`) and logs what it found.
void choose_git_launch(const std::filesystem::path& exe);

}  // namespace merovane::agent::serve
