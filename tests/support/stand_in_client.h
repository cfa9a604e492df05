#pragma once

// Stand-ins for the programs the menu-bar app and the coordinator's rollout run: the
// command-line client `merovane` and the coordinator program `merovane-coordinator`. Each is a
// shell script that logs how it was called and answers from a script the test writes.
// Header-only.
//
//   StandIn cli(dir / "bin", "merovane");
//   cli.answer(StandIn::kHang);                 // or exit codes, output, ...
//   ... run the code under test ...
//   EXPECT_EQ(cli.argv(), (std::vector<std::string>{"--via", "app", "status", "--porcelain"}));
//
// What every call leaves in the stand-in's folder:
//   argv    the arguments after the program name, one per line (of the last call)
//   env     its environment, `env` style (of the last call)
//   stdin   everything it read on standard input (of the last call)
//   calls   one line per call: the arguments joined with spaces
// Without an answer script the client speaks its interface: `status --porcelain` prints
// mode, reason, build and air_id and exits 0; `on`, `off --reason R` and `pause D` change the
// mode it reports; `update` exits 0. The coordinator's `install` exits 0.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace merovane::testing {

class StandIn {
 public:
  /// Answer scripts (shell text run after the call is logged; `$d` is the stand-in's folder).
  static constexpr const char* kHang = "exec sleep 600\n";
  /// 10 MiB of "a" on standard output, then exit 0.
  static constexpr const char* kTenMiB = "head -c 10485760 /dev/zero | tr '\\000' a; exit 0\n";
  /// A mode line holding a byte that is not UTF-8.
  static constexpr const char* kInvalidBytes = "printf 'mode=o\\377n\\nbuild=1.0\\n'; exit 0\n";
  /// A grandchild keeps standard output open for a minute after the stand-in exits; its pid
  /// is left in "$d/grandchild".
  static constexpr const char* kGrandchildHoldsStdout =
      "sleep 60 & echo $! > \"$d/grandchild\"; echo mode=on; exit 0\n";

  /// Writes the stand-in `name` ("merovane" or "merovane-coordinator") into `dir`.
  StandIn(const std::filesystem::path& dir, const std::string& name) : dir_(dir), name_(name) {
    std::filesystem::create_directories(dir_);
    std::string logdir = (dir_ / (name_ + ".d")).string();
    std::filesystem::create_directories(logdir);
    std::string body = "d='" + logdir + "'\n" +
                       "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                       "env > \"$d/env\"\n"
                       "cat > \"$d/stdin\"\n"
                       "echo \"$*\" >> \"$d/calls\"\n"
                       "if [ -f \"$d/answer\" ]; then . \"$d/answer\"; fi\n";
    if (name_ == "merovane") {
      body +=
          "[ \"$1\" = --via ] && shift 2\n"
          "mode=$(cat \"$d/mode\" 2>/dev/null || echo on)\n"
          "case \"$1\" in\n"
          "  status) reason=$(cat \"$d/reason\" 2>/dev/null || echo -)\n"
          "          printf 'mode=%s\\nreason=%s\\nbuild=0.3.10\\nair_id=air-1\\n' \"$mode\" "
          "\"$reason\"; exit 0;;\n"
          "  on) echo on > \"$d/mode\"; rm -f \"$d/reason\"; exit 0;;\n"
          "  off) echo off > \"$d/mode\"; [ \"$2\" = --reason ] && echo \"$3\" > \"$d/reason\"; "
          "exit 0;;\n"
          "  pause) echo pause > \"$d/mode\"; echo \"$2\" > \"$d/pause\"; exit 0;;\n"
          "  update) exit 0;;\n"
          "esac\n"
          "echo \"merovane: unknown verb $1\" >&2; exit 64\n";
    } else {
      body +=
          "case \"$1\" in\n"
          "  install|uninstall) exit 0;;\n"
          "esac\n"
          "echo \"merovane-coordinator: unknown verb $1\" >&2; exit 64\n";
    }
    write_script(path(), body);
  }

  std::filesystem::path path() const { return dir_ / name_; }
  std::filesystem::path log_dir() const { return dir_ / (name_ + ".d"); }

  /// Replaces the answer script; the empty text restores the interface's answers.
  void answer(const std::string& script) const {
    if (script.empty()) {
      std::filesystem::remove(log_dir() / "answer");
    } else {
      write_text(log_dir() / "answer", script);
    }
  }

  std::vector<std::string> argv() const { return lines(slurp(log_dir() / "argv")); }
  std::string env() const { return slurp(log_dir() / "env"); }
  std::string stdin_text() const { return slurp(log_dir() / "stdin"); }
  std::vector<std::string> calls() const { return lines(slurp(log_dir() / "calls")); }

 private:
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string name_;
};

}  // namespace merovane::testing
