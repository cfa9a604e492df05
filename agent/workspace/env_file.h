#pragma once
// The one size limit of every environment file the workspace reads: the worktree's `.env`, a
// pool's legacy env file and the environment files a capture finds tracked in a repository.

#include <cstddef>

#include "proto/frame.h"

namespace merovane::agent::workspace {

/// An env render reaches the worker inside one frame, so no render a client sends is larger than
/// a frame; a legacy file holds what such a render held, and a tracked environment file holds
/// assignments of the same kind. A larger file is not read: a legacy file fails the apply, a
/// tracked one counts as holding a secret, and a worktree `.env` that its "{workspace}" tokens
/// grew past the limit only costs the apply's fast path (the render is written again).
inline constexpr std::size_t kEnvFileMaxBytes = proto::frame::kMaxFrameLen;

}  // namespace merovane::agent::workspace
