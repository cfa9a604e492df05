/*
 * Turns a relative path into one under the root in two passes: the text is checked and joined
 * piece by piece, then root and result are both resolved on disk and compared.
 */
#include "agent/workspace/repo_path.h"

#include <system_error>

namespace merovane::agent::workspace {

namespace {

// Compares whole components, not characters, so "/w/ab" is not below "/w/a" though the string
// begins with it.
bool below_or_same(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

tl::expected<std::filesystem::path, SnapshotError> validate_repo_path(
    const std::filesystem::path& root, std::string_view relative) {
  auto refuse = [&](const char* reason) {
    return tl::unexpected(SnapshotError::return_path(std::string(relative), reason));
  };
  // Comes first because front() below is undefined on an empty view.
  if (relative.empty()) return refuse("empty path");
  if (relative.find('\0') != std::string_view::npos) return refuse("NUL byte");
  if (relative.find('\\') != std::string_view::npos) return refuse("backslash separator");
  if (relative.front() == '/' || relative.front() == '~') return refuse("absolute path");
  std::filesystem::path joined = root;
  std::string_view rest = relative;
  for (;;) {
    auto slash = rest.find('/');
    // Without a slash left, substr takes the whole rest. "a/" yields "a", then an empty piece, so
    // a trailing slash is refused.
    std::string_view piece = rest.substr(0, slash);
    if (piece == "." || piece == "..") return refuse("dot component");
    if (piece.empty()) return refuse("empty component");
    if (piece.back() == ':') return refuse("drive-like component");
    // A piece holds no "/", so this appends; an absolute operand would replace the root.
    joined /= std::string(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The existing part is resolved through its links; what does not exist yet cannot climb out,
  // as no piece is "..".
  std::error_code ec;
  auto real_root = std::filesystem::weakly_canonical(root, ec);
  if (!ec) {
    auto real = std::filesystem::weakly_canonical(joined, ec);
    if (ec || !below_or_same(real, real_root)) return refuse("link leaves the root");
  }
  // The joined path is returned with its links unresolved.
  return joined;
}

}  // namespace merovane::agent::workspace
