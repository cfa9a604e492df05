/*
 * Finds out at start-up what environment jobs run in and which compilers it holds. startup_census
 * captures the login shell's environment, or falls back to the daemon's own, and lets
 * with_cuda_env put a CUDA root's bin directory on PATH when no nvcc is there yet. Only then are
 * rustc and nvcc asked for their versions, with that same PATH, so the capabilities match what a
 * job would find. stop_fd is looked at between steps, and a stop cuts the census short with what
 * it has.
 */
#include "agent/host/census.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "agent/host/number_text.h"
#include "agent/host/run.h"
#include "core/log/log.h"
#include "core/text/join.h"
#include "core/text/utf8.h"
#include "core/test_overrides.h"

namespace merovane::agent::host {
namespace {

// stat follows links, so a linked nvcc counts, while a directory fails despite its execute bits.
// One execute bit for anybody is enough; whether this user may run the file is not asked.
bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Versions are compared as numbers, because text order would put 12.10 before 12.9: "cuda-12.10"
// gives {12, 10}, which is above {12, 9}. A piece that is empty, holds a non-digit or overflows 64
// bits counts as 0 but keeps its place.
std::vector<std::uint64_t> version_pieces(const std::string& dir_name) {
  std::string v = dir_name.substr(dir_name.rfind('-') + 1);
  std::vector<std::uint64_t> pieces;
  size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    std::string piece = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      errno = 0;
      n = std::strtoull(piece.c_str(), nullptr, 10);
      if (errno != 0) n = 0;
    }
    pieces.push_back(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// The variables win over the fixed roots, and those over the scan. In the first two the first root
// with an nvcc is taken, in the scan the highest version across all parents. A variable naming a
// root without nvcc is passed over.
std::optional<std::filesystem::path> find_cuda_root(const LoginEnv& env,
                                                    const std::vector<std::filesystem::path>& fixed,
                                                    const std::vector<std::filesystem::path>& parents) {
  for (const char* name : {"CUDA_HOME", "CUDA_PATH", "CUDA_ROOT"}) {
    auto v = env_get(env, name);
    if (v && !v->empty() && has_nvcc(*v)) return std::filesystem::path(*v);
  }
  for (const auto& root : fixed) {
    if (has_nvcc(root)) return root;
  }
  std::optional<std::filesystem::path> best;
  std::vector<std::uint64_t> best_version;
  for (const auto& parent : parents) {
    std::error_code ec;
    std::filesystem::directory_iterator it(parent, ec), end;
    if (ec) continue;
    std::vector<std::filesystem::path> names;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path());
    }
    // Directory iteration has no fixed order; sorting settles which of two equal versions, such as
    // "cuda-12.4" and "cuda-12.04", comes last and wins.
    std::sort(names.begin(), names.end());
    for (const auto& p : names) {
      std::string name = p.filename().string();
      if (name.size() <= 4 || name.rfind("cuda-", 0) != 0 || !has_nvcc(p)) continue;
      auto version = version_pieces(name);
      // Later entries win ties.
      if (!best || !(version < best_version)) {
        best = p;
        best_version = version;
      }
    }
  }
  return best;
}

/// The log's word on where jobs' environment comes from, and on what the capture left out.
void tell_capture(const LoginCapture& captured) {
  // A failure here concerns the interactive shell alone: the capture still succeeded through the
  // login shell without -i.
  if (captured.interactive_failure) {
    MV_WARN("merovaned::serve",
            "the interactive login shell gave no environment - jobs start from the login "
            "shell's without -i (start-up files that end an interactive shell early)",
            {{"shell", captured.shell}, {"why", captured.interactive_failure->why}});
  } else {
    MV_INFO("merovaned::serve", "jobs start from the interactive login shell's environment",
            {{"shell", captured.shell}});
  }
  // A greeting, a fortune, a version manager's notice, a window title: harmless, never part of
  // the environment, and worth knowing of when a job's environment looks odd.
  if (captured.printed > 0) {
    MV_WARN("merovaned::serve",
            "the login shell printed text - left out of the environment jobs start from",
            {{"shell", captured.shell}, {"bytes", captured.printed}});
  }
  if (!captured.unread.empty()) {
    MV_WARN("merovaned::serve",
            "the login shell's environment held entries that are no NAME=value - left out of "
            "the environment jobs start from",
            {{"shell", captured.shell}, {"entries", core::text::join(captured.unread, ", ")}});
  }
}

}  // namespace

bool has_nvcc(const std::filesystem::path& root) { return executable_file(root / "bin" / "nvcc"); }

LoginEnv with_cuda_env(LoginEnv env, const std::vector<std::filesystem::path>& fixed,
                       const std::vector<std::filesystem::path>& parents) {
  auto root = find_cuda_root(env, fixed, parents);
  if (auto path = env_get(env, "PATH")) {
    std::string_view dirs = *path;
    while (true) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // An nvcc already on PATH is the one jobs would run, so the environment goes back untouched,
      // even if find_cuda_root found another root. Empty PATH pieces are skipped.
      if (!dir.empty() && executable_file(std::filesystem::path(dir) / "nvcc")) return env;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  if (!root) return env;
  std::string bin = (*root / "bin").string();
  bool had_path = false;
  for (auto& [k, v] : env) {
    if (k == "PATH") {
      // In front, the root's tools win over others of the same name: with root /opt/cuda,
      // "/usr/bin:/bin" becomes "/opt/cuda/bin:/usr/bin:/bin".
      v = bin + ":" + v;
      had_path = true;
      break;
    }
  }
  if (!had_path) env.emplace_back("PATH", bin);
  for (const char* name : {"CUDA_HOME", "CUDA_PATH", "CUDA_ROOT"}) {
    auto v = env_get(env, name);
    if (!v || v->empty()) env.emplace_back(name, root->string());
  }
  return env;
}

// In "Cuda compilation tools, release 12.4, V12.4.1" the number starts after "release " and ends
// at the comma, giving "12.4". A line where no digit or dot follows is passed over and the search
// goes on.
std::optional<std::string> parse_nvcc_release(std::string_view output) {
  std::string text = core::text::utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    auto at = line.find("release ");
    if (at != std::string_view::npos) {
      std::string_view tail = line.substr(at + 8);
      size_t n = 0;
      while (n < tail.size() && ((tail[n] >= '0' && tail[n] <= '9') || tail[n] == '.')) ++n;
      if (n > 0) return std::string(tail.substr(0, n));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<std::string> nvcc_release(const std::optional<std::string>& path, int stop_fd) {
  RunOptions opts;
  opts.path = path;
  opts.stop_fd = stop_fd;
  auto r = run_program({"nvcc", "--version"}, opts);
  // A program that did not run, did not exit normally or exited non-zero gives none, and
  // startup_census then leaves the cuda capability out, where a missing rustc is reported as
  // absent.
  if (!r || !r->exited || r->status != 0) return std::nullopt;
  return parse_nvcc_release(r->out);
}

// The second word is taken as the version: "rustc 1.2.3 (abc)" gives "rustc:1.2.3". A line with
// fewer than two words is kept whole.
std::string rustc_capability(const std::optional<std::string>& line) {
  if (!line) return "rustc:absent";
  std::vector<std::string> pieces;
  size_t i = 0;
  const std::string& s = *line;
  // isspace is undefined for negative values other than EOF, which a plain char can hold for bytes
  // above 0x7f, hence the casts.
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) pieces.push_back(s.substr(start, i - start));
  }
  return "rustc:" + (pieces.size() >= 2 ? pieces[1] : s);
}

CudaSearch cuda_search() {
  const std::optional<std::string_view> roots = core::test_override_text(core::test_env::kCudaRoots);
  if (!roots) return {};
  // An override replaces both lists: its colon-separated roots become the fixed ones and no parent
  // is scanned, so "/a::/b" gives /a and /b. find_cuda_root still tries the environment's CUDA
  // variables first.
  CudaSearch search{{}, {}};
  std::string_view rest = *roots;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view root = rest.substr(0, colon);
    if (!root.empty()) search.fixed_roots.emplace_back(root);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return search;
}

LoginEnv job_base_env(const std::optional<LoginEnv>& captured, LoginEnv own,
                      const CudaSearch& search) {
  // A captured environment is taken whole; nothing of the daemon's own is merged in.
  LoginEnv env = captured ? *captured : std::move(own);
  return with_cuda_env(std::move(env), search.fixed_roots, search.scanned_parents);
}

Census startup_census(int stop_fd) {
  const CapturedEnv captured = login_env(stop_fd);
  std::optional<LoginEnv> login;
  if (captured) {
    login = captured->env;
    tell_capture(*captured);
  } else if (captured.error().fault == CaptureFault::stopped || stop_requested(stop_fd)) {
    // No job runs on a daemon that stops before its start is over: no fallback to speak of.
    MV_INFO("merovaned::serve", "stopped while reading the login shell's environment - no job "
                                "runs", {{"shell", captured.error().shell}});
  } else {
    MV_WARN("merovaned::serve", "login env resolution failed - jobs inherit the daemon environment",
            {{"why", captured.error().why}});
  }
  Census census;
  // A stopping daemon runs no more tools for a census nobody will use.
  if (stop_requested(stop_fd)) return census;
  LoginEnv env = job_base_env(login, own_env(), cuda_search());
  std::optional<std::string> path = env_get(env, "PATH");
  std::optional<std::string> line;
  const char* sim = std::getenv(core::test_env::kSimRustc);
  if (core::simulations_allowed() && sim != nullptr) {
    line = sim;
  } else {
    // A stopping daemon does not wait on a compiler that takes its time to answer: the clients
    // it holds are welcomed (and refused) before it ends.
    line = tool_version({"rustc"}, path, stop_fd);
  }
  census.caps.push_back(rustc_capability(line));
  if (stop_requested(stop_fd)) return census;
  if (auto release = nvcc_release(path, stop_fd)) census.caps.push_back("cuda:" + *release);
  // Set last, so a census returned early because of a stop does not carry the environment.
  census.login_env = std::make_shared<const LoginEnv>(std::move(env));
  return census;
}

}  // namespace merovane::agent::host
