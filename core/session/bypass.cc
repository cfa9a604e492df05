/*
 * Works out from a process table alone which rows are build tools running beneath a coding agent.
 * The rows may come from parse_ps or be built elsewhere; bypass_candidates indexes them by pid,
 * drops rows by program name and location, and only then climbs the parents with agent_above.
 * Nothing is kept between calls.
 */
#include "core/session/bypass.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace merovane::core::session {

namespace {

// Bounds the climb, so parent ids that form a loop, such as 10 to 20 and back to 10, still end the
// search.
constexpr std::size_t kMaxAncestors = 16;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> blank_split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::uint32_t> ps_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Requiring the end pointer refuses "12x", where from_chars stops after 12; "4294967296" is
  // refused as out of range.
  if (ec != std::errc{} || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The agent among the first ancestors of `row`, or none.
std::optional<std::string> agent_above(const ProcRow& row,
                                       const std::unordered_map<std::uint32_t, const ProcRow*>& by_pid) {
  // The climb starts at the parent, not at the row. For cargo with parent 200 (sh), whose parent
  // is 100 (claude), it looks at 200, moves to 100 and returns "claude".
  std::uint32_t id = row.ppid;
  for (std::size_t looked = 0; looked < kMaxAncestors; ++looked) {
    auto found = by_pid.find(id);
    if (found == by_pid.end()) return std::nullopt;
    const ProcRow& ancestor = *found->second;
    std::string_view name = base_name(ancestor.comm);
    if (name == "claude" || name == "codex") return std::string(name);
    if (ancestor.ppid == 0 || ancestor.ppid == id) return std::nullopt;
    id = ancestor.ppid;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProcRow> parse_ps(std::string_view text) {
  std::vector<ProcRow> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto words = blank_split(line);
    if (words.size() < 3) continue;
    auto pid = ps_number(words[0]);
    auto ppid = ps_number(words[1]);
    if (!pid || !ppid) continue;
    ProcRow row;
    row.pid = *pid;
    row.ppid = *ppid;
    row.comm = std::string(words[2]);
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (i > 3) row.args += ' ';
      row.args += words[i];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Bypass> bypass_candidates(std::span<const ProcRow> rows, std::string_view shims_dir,
                                      std::span<const std::string> tools) {
  std::vector<Bypass> out;
  if (tools.empty()) return out;
  std::unordered_map<std::uint32_t, const ProcRow*> by_pid;
  by_pid.reserve(rows.size());
  // Assignment, unlike emplace, lets a later row replace an earlier one with the same pid. The
  // pointers refer into rows, which must not change during the call.
  for (const ProcRow& row : rows) by_pid[row.pid] = &row;
  while (!shims_dir.empty() && shims_dir.back() == '/') shims_dir.remove_suffix(1);

  for (const ProcRow& row : rows) {
    std::vector<std::string_view> words;
    if (!row.argv.empty()) {
      words.assign(row.argv.begin(), row.argv.end());
    } else {
      words = blank_split(row.args);
    }
    if (words.empty()) continue;
    const std::string_view program = words.front();
    const std::string_view tool = base_name(program);
    if (std::find(tools.begin(), tools.end(), tool) == tools.end()) continue;
    // A bare or relative program word does not say where the file lies, so comm stands in, as it
    // may hold the path.
    const std::string_view path = program.starts_with('/') ? program : std::string_view(row.comm);
    if (path.starts_with(shims_dir)) continue;
    auto agent = agent_above(row, by_pid);
    if (!agent) continue;
    Bypass b;
    b.tool = std::string(tool);
    b.agent = std::move(*agent);
    b.pid = row.pid;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // For "cargo +nightly -q build" this passes over two words and takes "build". Exact argv
      // words can be empty, so that test must precede front().
      if (words[i].empty() || words[i].front() == '+' || words[i].front() == '-') continue;
      b.subcommand = std::string(words[i]);
      break;
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace merovane::core::session
