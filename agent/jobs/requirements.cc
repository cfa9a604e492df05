/*
 * Decides whether the tools a class of jobs declares are present, by turning an entry into a shell
 * test or a direct program run and judging its exit status and, for a minimum, the first line of
 * its version output. requirement_note hands entries one at a time to check_requirements, which
 * settles refusal before anything runs. It then sends a probe to run_probe_argv without a shell,
 * and other kinds through probe_command, and version_command when a minimum is set, to run_shell.
 * Entry text reaches a shell only by way of shell_quoted, bre_literal or leading_digits. Nothing
 * is kept between calls, and a test that cannot be run ends as unmet.
 */
#include "agent/jobs/requirements.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "agent/host/run.h"
#include "agent/jobs/preparers.h"
#include "core/text/utf8.h"

namespace merovane::agent::jobs {

// The kind words here are matched again as literals in probe_command: a row added without a branch
// there parses but is always unmet. Setting the last flag also makes version_command build a
// `--version` call for the kind.
const std::array<RequirementKind, 15> requirement_kinds = {{
    {"bin", "a tool on the login shell's PATH (a bare word means this)", false, true},
    {"py", "a Python-installed tool on the login shell's PATH", false, true},
    {"cargo", "a cargo subcommand, installed with cargo itself", false, true},
    {"rustup", "a rustup toolchain", false, false},
    {"rustup-target", "a rustup cross target, added to every installed toolchain", false, false},
    {"xcrun", "a tool Xcode finds", true, false},
    {"check", "a tool verified on PATH and never installed (root is needed)", false, true},
    {"brew", "a Homebrew formula", true, false},
    {"cask", "a Homebrew cask", true, false},
    {"node", "a Node major version, linked into the login PATH", false, false},
    {"cuda", "a CUDA toolkit major, verified and never installed", false, false},
    {"uv", "uv itself", false, false},
    {"xcode-clt", "the Xcode command line tools", true, false},
    {"jdk", "a JDK major version, linked into the login PATH", false, false},
    {"probe", "argv the worker runs without a shell; exit 0 means present", false, false},
}};

namespace {

/// Length of the Unicode white-space character that begins `s`, or 0.
std::size_t white_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  // The remaining candidates are three bytes long, so this test must precede the reads of b(1) and
  // b(2) below.
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

/// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must span the whole suffix. In valid UTF-8 a continuation byte is never a lead
    // byte, so the tail of another character does not match: U+3000 (E3 80 80) fails at one and
    // two bytes and matches at three.
    if (white_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// The result is a view into the caller's text, which must outlive it. Text made of white space
// alone becomes empty in the first loop, and the second then ends at once.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = white_at_back(s)) s.remove_suffix(n);
  return s;
}

// Splits without any notion of quoting or escapes: `pg_isready -q` gives two pieces, and a quote
// mark stays an ordinary byte of its piece. Runs of white space give no empty pieces, and blank
// input gives an empty vector.
std::vector<std::string> split_unicode_white(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  while (!s.empty()) {
    if (std::size_t n = white_at_front(s)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is emptied before the next piece is
      // gathered.
      piece.clear();
      s.remove_prefix(n);
    } else {
      piece.push_back(s.front());
      s.remove_prefix(1);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

/// The argument with single quotes removed, enclosed in single quotes: the shell expands
/// nothing inside, whatever the client wrote.
std::string shell_quoted(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c != '\'') out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

/// A basic regular expression matching `text` literally.
std::string bre_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The pattern is placed inside a single-quoted shell word by probe_command, so a quote mark
    // here would end that word early.
    if (c == '\'') continue;
    if (c == '\\' || c == '.' || c == '*' || c == '[' || c == ']' || c == '^' || c == '$') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of one dotted piece, where anything but plain digits counts as 0, so "60" is 60 while
// "4rc1" and an empty piece are 0.
std::uint64_t piece_value(std::string_view piece) {
  if (piece.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (!is_digit(c)) return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d would wrap round silently. With v =
    // 1844674407370955161 and d = 6 the limit is 1844674407370955160, so the piece counts as 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// There is always at least one piece: "" gives {0}, "1..2" gives {1, 0, 2}.
std::vector<std::uint64_t> version_pieces(std::string_view s) {
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(piece_value(s.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

/// Runs a shell test or version command within the context's limit.
std::optional<host::RunResult> run_shell(std::string command, const RequirementContext& ctx,
                                         bool capture) {
  // Without a path in the context the command runs in the user's login shell, and its start-up
  // files then count against the same shell_timeout.
  PreparedCommand cmd = login_shell_command(std::move(command), ctx.path);
  host::RunOptions opts;
  opts.path = std::move(cmd.path);
  opts.capture_stdout = capture;
  opts.deadline = ctx.shell_timeout;
  opts.stop_fd = ctx.stop_fd;
  return host::run_program(cmd.argv, opts);
}

}  // namespace

const RequirementKind* find_requirement_kind(std::string_view name) {
  for (const auto& k : requirement_kinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// `cargo:nextest>=0.9.60` gives kind "cargo", argument "nextest" and minimum "0.9.60"; `cmake >=
// 3.20` has no colon and gives kind "bin", argument "cmake" and minimum "3.20". The views point
// into `entry`, so its text must outlive the result. The kind is not trimmed on the colon's side:
// "cargo :x" names the unknown kind "cargo ".
ParsedRequirement parse_requirement(std::string_view entry) {
  entry = trim_unicode(entry);
  ParsedRequirement p;
  std::string_view rest;
  auto colon = entry.find(':');
  if (colon == std::string_view::npos) {
    p.kind = "bin";
    rest = entry;
  } else {
    p.kind = entry.substr(0, colon);
    rest = entry.substr(colon + 1);
  }
  // A probe's argument is a whole command line, so a ">=" in it belongs to the program's arguments
  // and is not split off as a minimum.
  if (p.kind == "probe") {
    p.argument = trim_unicode(rest);
    return p;
  }
  auto ge = rest.find(">=");
  if (ge == std::string_view::npos) {
    p.argument = trim_unicode(rest);
    return p;
  }
  p.argument = trim_unicode(rest.substr(0, ge));
  std::string_view min = trim_unicode(rest.substr(ge + 2));
  if (!min.empty()) p.minimum = min;
  return p;
}

std::optional<std::string> leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  return std::string(text.substr(0, n));
}

// Builds a test of presence only; a minimum in the entry is left out here and compared later by
// check_requirements. The output is discarded or consumed by grep, so the exit status is the whole
// answer.
std::optional<std::string> probe_command(std::string_view entry) {
  ParsedRequirement p = parse_requirement(entry);
  const std::string_view k = p.kind;
  // These two kinds name a single tool, so they are decided before the test that rejects an empty
  // argument.
  if (k == "uv") return "command -v uv >/dev/null 2>&1";
  if (k == "xcode-clt") return "xcode-select -p >/dev/null 2>&1";
  if (p.argument.empty()) return std::nullopt;
  const std::string q = shell_quoted(p.argument);
  if (k == "bin" || k == "py" || k == "check") return fmt::format("command -v {} >/dev/null 2>&1", q);
  if (k == "cargo") return fmt::format("cargo {} --version >/dev/null 2>&1", q);
  if (k == "xcrun") return fmt::format("xcrun --find {} >/dev/null 2>&1", q);
  if (k == "brew") return fmt::format("brew list --formula {} >/dev/null 2>&1", q);
  if (k == "cask") return fmt::format("brew list --cask {} >/dev/null 2>&1", q);
  if (k == "rustup-target") {
    return fmt::format("rustup target list --installed 2>/dev/null | grep -qx {}", q);
  }
  if (k == "rustup") {
    // The pattern is anchored only at the start, because rustup lists a toolchain with its host
    // triple appended: "stable" has to match a line such as `stable-x86_64-unknown-linux-gnu`.
    return fmt::format("rustup toolchain list 2>/dev/null | grep -q '^{}'", bre_literal(p.argument));
  }
  if (k == "node" || k == "cuda" || k == "jdk") {
    // Only the major number counts, so "20.5" tests for 20. The character required after it keeps
    // 20 from matching v200: a dot for node, a dot or comma for cuda, a dot or closing quote for
    // jdk.
    auto major = leading_digits(p.argument);
    if (!major) return std::nullopt;
    if (k == "node") return fmt::format("node --version 2>/dev/null | grep -q '^v{}\\.'", *major);
    if (k == "cuda") return fmt::format("nvcc --version 2>&1 | grep -Eq 'release {}[.,]'", *major);
    // java prints its version on standard error, hence the redirection ahead of the pipe.
    return fmt::format("java -version 2>&1 | head -n 1 | grep -Eq '\"{}[.\"]'", *major);
  }
  return std::nullopt;
}

// The exit status of this pipeline is that of `head`, which says nothing about the tool; callers
// have to judge the printed line.
std::optional<std::string> version_command(std::string_view entry) {
  ParsedRequirement p = parse_requirement(entry);
  const RequirementKind* kind = find_requirement_kind(p.kind);
  if (kind == nullptr || !kind->minimum_version || p.argument.empty()) return std::nullopt;
  const std::string q = shell_quoted(p.argument);
  if (p.kind == "cargo") return fmt::format("cargo {} --version 2>&1 | head -n 1", q);
  return fmt::format("{} --version 2>&1 | head -n 1", q);
}

// With a path the start-up files are not needed and plain /bin/sh is enough. Without one, `-l` and
// `-i` make the shell read both its login and its interactive files, since either may set PATH. An
// unset, empty or non-UTF-8 SHELL falls back to /bin/sh.
PreparedCommand login_shell_command(std::string command, std::optional<std::string> path) {
  if (path) return {{"/bin/sh", "-c", std::move(command)}, std::move(path)};
  std::string shell = "/bin/sh";
  const char* env_shell = std::getenv("SHELL");
  if (env_shell != nullptr && *env_shell != '\0' && core::text::is_valid_utf8(env_shell)) {
    shell = env_shell;
  }
  return {{std::move(shell), "-l", "-i", "-c", std::move(command)}, std::nullopt};
}

bool valid_probe_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string& first = argv.front();
  if (first.empty() || first.find('/') != std::string::npos || first.front() == '-') return false;
  for (const auto& a : argv) {
    if (a.empty()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto c = static_cast<unsigned char>(a[i]);
      // Words are split on white space alone, so a quoted phrase would reach the program in pieces
      // with its quote marks still on; such an entry is turned down instead. Bytes from 0x80 up
      // pass, apart from the C1 pairs below, so non-ASCII arguments are allowed.
      if (c == '\'' || c < 0x20 || c == 0x7f) return false;
      // U+0080..U+009F (C1 controls) are encoded as C2 80..C2 9F.
      if (c == 0xc2 && i + 1 < a.size()) {
        auto n = static_cast<unsigned char>(a[i + 1]);
        if (n >= 0x80 && n <= 0x9f) return false;
      }
    }
  }
  return true;
}

std::optional<ProbeRun> run_probe_argv(const std::string& workdir,
                                       const std::vector<std::string>& argv,
                                       const std::optional<std::string>& path,
                                       std::chrono::milliseconds timeout, int stop_fd) {
  // Callers can come here without valid_probe_argv, so the rule for the program name is applied
  // again. The emptiness test has to stay first, as the others read argv[0].
  if (argv.empty() || argv[0].empty() || argv[0].find('/') != std::string::npos ||
      argv[0].front() == '-') {
    return std::nullopt;
  }
  host::RunOptions opts;
  opts.path = path;
  opts.capture_stdout = true;
  opts.deadline = timeout;
  opts.workdir = workdir;
  opts.stop_fd = stop_fd;
  auto r = host::run_program(argv, opts);
  if (!r || !core::text::is_valid_utf8(r->out)) return std::nullopt;
  // A program that ran but exited non-zero still gives a result, with success false and its output
  // kept; only a run without a usable end or output gives none.
  return ProbeRun{r->exited && r->status == 0, std::move(r->out)};
}

bool probe_succeeds(const std::string& workdir, const std::vector<std::string>& argv,
                    const std::optional<std::string>& path, std::chrono::milliseconds timeout,
                    int stop_fd) {
  auto r = run_probe_argv(workdir, argv, path, timeout, stop_fd);
  return r && r->success;
}

std::optional<std::string> probe_first_line(const std::string& workdir,
                                            const std::vector<std::string>& argv,
                                            const std::optional<std::string>& path,
                                            std::chrono::milliseconds timeout) {
  auto r = run_probe_argv(workdir, argv, path, timeout);
  if (!r || !r->success) return std::nullopt;
  std::string_view text = r->stdout_text;
  // Only the first line is considered: output that begins with a blank line gives none, even if
  // text follows.
  std::string_view line = trim_unicode(text.substr(0, text.find('\n')));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// "cmake" alone is false, because `command -v` looks the tool up without running it, while
// "cmake>=3.20" is true. "brew:x>=1" is false: that kind has no version command, so nothing of the
// entry's choice would run.
bool runs_chosen_program(std::string_view entry) {
  ParsedRequirement p = parse_requirement(entry);
  if (p.kind == "probe") return true;
  // cargo's presence test runs the subcommand the entry names.
  if (p.kind == "cargo" && !p.argument.empty()) return true;
  // The version command runs the program the entry names.
  return p.minimum.has_value() && version_command(entry).has_value();
}

RequirementOutcome check_requirements(std::string_view entry, const RequirementContext& context) {
  ParsedRequirement p = parse_requirement(entry);
  // Comes before every run, so a refused entry starts no process. An entry of unknown kind is not
  // refused here and ends as unmet below.
  if (!context.allow_probes && runs_chosen_program(entry)) return RequirementOutcome::probe_refused;
  if (p.kind == "probe") {
    std::vector<std::string> argv = split_unicode_white(p.argument);
    if (!valid_probe_argv(argv)) return RequirementOutcome::unmet;
    return probe_succeeds(context.workdir, argv, context.path, context.probe_timeout,
                          context.stop_fd)
               ? RequirementOutcome::met
               : RequirementOutcome::unmet;
  }
  auto test = probe_command(entry);
  if (!test) return RequirementOutcome::unmet;
  // A minimum on a kind without a version command is never met: decide before running anything.
  std::optional<std::string> version;
  if (p.minimum) {
    version = version_command(entry);
    if (!version) return RequirementOutcome::unmet;
  }
  auto ran = run_shell(std::move(*test), context, false);
  if (!ran || !ran->exited || ran->status != 0) return RequirementOutcome::unmet;
  // The presence test had to pass first, so a missing tool never costs a second run with its own
  // time limit.
  if (!p.minimum) return RequirementOutcome::met;

  auto out = run_shell(std::move(*version), context, true);
  if (!out) return RequirementOutcome::unmet;
  std::string_view text = out->out;
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string_view line = trim_unicode(text);
  if (line.empty()) return RequirementOutcome::unmet;
  return version_at_least(line, *p.minimum) ? RequirementOutcome::met : RequirementOutcome::unmet;
}

std::optional<std::string> requirement_refusal_text(std::string_view entry,
                                                    RequirementOutcome outcome) {
  // The entry is passed as a format argument, not as part of the format string, so braces in it
  // are printed as they stand.
  switch (outcome) {
    case RequirementOutcome::met:
      return std::nullopt;
    case RequirementOutcome::unmet:
      return fmt::format(
          "requires '{}' is not met on this worker - declared by [classes] requires; provision "
          "it (merovane provision -m <worker>) or pin the command to a box that has it",
          entry);
    case RequirementOutcome::probe_refused:
      return fmt::format(
          "requires '{}' asks this worker to run a probe, and its config says no ([contract] "
          "allow_probes = false in its config.toml) - pin the command to a box that allows "
          "probes, or ask its owner",
          entry);
  }
  return std::nullopt;
}

// Stops at the first entry that fails, so later ones are not run; an empty list is met.
std::optional<std::string> requirement_note(const std::vector<std::string>& entries,
                                            const RequirementContext& context) {
  for (const auto& e : entries) {
    auto outcome = check_requirements(e, context);
    if (outcome != RequirementOutcome::met) return requirement_refusal_text(e, outcome);
  }
  return std::nullopt;
}

// Pieces are compared as numbers, not text: 0.9.7 is less than 0.9.60 because 7 < 60. The shorter
// version is padded with zeros, so 1.2 and 1.2.0 are equal and neither is less.
bool version_less_than(std::string_view a, std::string_view b) {
  auto pa = version_pieces(a);
  auto pb = version_pieces(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < pa.size() ? pa[i] : 0;
    std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// For the line "cmake version 3.28.1" and the minimum "3.20", the tokens 3.28.1 and 3.20 tie on 3
// and then 28 > 20, so the result is true.
bool version_at_least(std::string_view line, std::string_view minimum) {
  auto have = first_version_token(line);
  auto want = first_version_token(minimum);
  if (!have || !want) return false;
  return !version_less_than(*have, *want);
}

}  // namespace merovane::agent::jobs
