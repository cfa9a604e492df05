#pragma once

// Throw-away directories and small file helpers for tests. Header-only, with no dependency on the
// project's libraries, so every test binary can use it.
//
//   TempDir dir;                                     // /tmp/mv.XXXXXX
//   dir.write("proc/meminfo", "MemTotal: 512 kB\n");  // parents made; the file replaced whole
//   run_something(dir.path() / "home");
//
// Paths stay short on purpose: Unix socket paths hold at most 107 bytes, and ssh adds about 17
// characters to a ControlPath while binding.

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace merovane::testing {

namespace fs = std::filesystem;

/// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// How many times `what` stands in `text`, overlapping ones counted.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// The whole content of a file, or "<unreadable>" when it cannot be opened (so that an expected
/// empty file is told apart from a missing one).
inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  if (!in || fs::is_directory(p, ec)) return "<unreadable>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Writes `text` to `p` (replacing it), making its parent directories.
inline void write_text(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

/// Writes an executable shell script (`#!/bin/sh` and `body`) at `p`, making its parents.
inline void write_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

/// Removes `root` and everything below it, also where a test left a directory without write or
/// search permission (which stops `remove_all` for anyone but root). Never follows links.
inline void remove_tree(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) return;
  // Give every directory back its owner's permissions, then try again.
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | S_IRWXU);
        return 0;
      },
      16, FTW_PHYS);
  ::chmod(root.c_str(), S_IRWXU);
  fs::remove_all(root, ec);
}

/// A fresh directory "/tmp/mv.XXXXXX", removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/mv.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

  /// Writes `text` to `rel` below the directory, making its parents. The file is replaced whole
  /// (written beside it, then renamed), so a reader on another thread never sees it half written.
  fs::path write(const std::string& rel, const std::string& text) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    fs::path tmp = p;
    tmp += ".tmp-write";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
    return p;
  }

  /// Makes `rel` below the directory, with its parents.
  fs::path mkdir(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return path_ / rel;
  }

 private:
  fs::path path_;
};

}  // namespace merovane::testing
