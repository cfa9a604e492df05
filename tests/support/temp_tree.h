#pragma once

// A temporary directory tree for tests: fake /proc and /sys roots, homes with config files.
// Removed with everything in it when the object goes. Header-only.
//
//   TempTree t;                                   // /tmp/mv.XXXXXX
//   t.write("proc/meminfo", "MemTotal: 512 kB\n");  // parents made; the file replaced whole
//   read_meminfo(t.root(), "MemTotal");

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/fs/atomic_file.h"

namespace merovane::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = "/tmp/mv.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  /// Writes `text` to `rel` below the root, making its parents. The file is replaced whole, so a
  /// reader on another thread never sees it half written.
  std::filesystem::path write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    auto written = core::fs::write_file_atomic(p, text, 0644);
    if (!written) throw std::runtime_error(written.error().text());
    return p;
  }

  void mkdir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }

 private:
  std::filesystem::path root_;
};

}  // namespace merovane::testing
