#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/login_env.h"

namespace merovane::agent::host {

/// What the start-up census found: the login environment jobs start from and the capability
/// words the welcome advertises ("rustc:..." first, then "cuda:..." when a toolkit was found).
struct Census {
  std::shared_ptr<const LoginEnv> login_env = std::make_shared<LoginEnv>();
  std::vector<std::string> caps;
};

/// Runs the census once (blocking: the login shell, rustc and nvcc are run). Once `stop_fd`
/// turns readable the login shell's group, or the version command under way, is ended and
/// nothing more is run.
Census startup_census(int stop_fd = -1);

/// Where a CUDA toolkit is looked for after the environment's own CUDA_HOME/CUDA_PATH/CUDA_ROOT.
struct CudaSearch {
  std::vector<std::filesystem::path> fixed_roots{"/usr/local/cuda", "/opt/cuda", "/usr/lib/cuda"};
  /// Their cuda-* entries, the greatest version first.
  std::vector<std::filesystem::path> scanned_parents{"/usr/local", "/opt"};
};

/// The default search, or only the roots of the test override MEROVANE_CUDA_ROOTS.
CudaSearch cuda_search();

/// The environment jobs start from: the captured login environment, or `own` (the daemon's
/// environment, which jobs inherit anyway) when the capture gave nothing, with a CUDA toolkit
/// made reachable on top. A CUDA PATH alone would leave jobs without sh.
LoginEnv job_base_env(const std::optional<LoginEnv>& captured, LoginEnv own,
                      const CudaSearch& search);

/// The capability word for a compiler version line: "rustc:absent" without one; else the
/// second blank-separated piece, or the whole line when it has only one.
std::string rustc_capability(const std::optional<std::string>& line);

/// The environment with a CUDA toolkit made reachable: its bin directory put first on PATH and
/// CUDA_HOME/CUDA_PATH/CUDA_ROOT set where missing. Unchanged when nvcc is already on PATH or no
/// toolkit is found. The roots after the environment's own are `fixed_roots`, then the cuda-*
/// entries of `scanned_parents` (see `CudaSearch`).
LoginEnv with_cuda_env(LoginEnv env, const std::vector<std::filesystem::path>& fixed_roots,
                       const std::vector<std::filesystem::path>& scanned_parents);

/// `root`/bin/nvcc exists (links followed), is a regular file and has an execute bit.
bool has_nvcc(const std::filesystem::path& root);

/// The release number nvcc --version reports ("12.4"), with PATH set to `path` when given;
/// nothing once `stop_fd` (-1: none) turned readable, which ends nvcc.
std::optional<std::string> nvcc_release(const std::optional<std::string>& path, int stop_fd = -1);

/// The release number in nvcc --version output.
std::optional<std::string> parse_nvcc_release(std::string_view output);

}  // namespace merovane::agent::host
