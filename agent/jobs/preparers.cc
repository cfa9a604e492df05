/*
 * Runs a job's preparers, skipping those whose recorded stamp still matches, and converts the list
 * of steps to and from JSON. parse_prepare_spec and write_prepare_spec are a pair: what one writes
 * the other reads back. For each step in turn, run_preparers builds a stamp from the fingerprinted
 * files, the tool's major version and the build platform, and compares it with the stamp file. On
 * a difference it launches the step, waits for it, and records the new stamp only after exit
 * status 0. The first step that fails ends the run with a status for the caller to stop with. No
 * state is kept between calls except the stamp files.
 */
#include "agent/jobs/preparers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "agent/host/run.h"
#include "agent/jobs/shim_core.h"
#include "core/fs/atomic_file.h"
#include "core/fs/remove_tree.h"
#include "core/sys/error.h"
#include "core/sys/process.h"
#include "proto/json/value.h"
#include "proto/json_writer.h"

namespace merovane::agent::jobs {
namespace {

using proto::json::Value;

// These constants go into every stamp through stamp_text and are fixed at compile time. A build
// for another architecture finds a stamp that differs and runs the preparer again.
constexpr std::string_view kBuildOs = "linux";
#if defined(__aarch64__)
constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__x86_64__)
constexpr std::string_view kBuildArch = "x86_64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif
constexpr std::string_view kBuildLibc = "gnu";

tl::expected<std::string, std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::kString) {
    return tl::unexpected(fmt::format("invalid type: {}, expected a string", v.describe()));
  }
  return v.text;
}

// One item that is not a string refuses the whole array. An empty array is accepted, so an empty
// `run` gets past parsing and is caught in run_preparers.
tl::expected<std::vector<std::string>, std::string> as_strings(const Value& v) {
  if (!v.is_array()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected a sequence", v.describe()));
  }
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    auto s = as_string(item);
    if (!s) return tl::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

tl::expected<PrepareStepAbs, std::string> read_step(const Value& v) {
  if (!v.is_object()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected struct PrepareStepAbs", v.describe()));
  }
  PrepareStepAbs step;
  // Holds the known keys met so far and serves two checks: a second insert of the same key is a
  // duplicate, and a required key absent at the end is missing. Unknown keys are skipped before
  // they reach it, so those may repeat.
  std::set<std::string, std::less<>> seen;
  for (const auto& m : v.members) {
    static const std::set<std::string_view> kKnown{"name", "cwd", "run", "fingerprint", "tool",
                                                    "stamp"};
    if (kKnown.count(m.key) == 0) continue;
    if (!seen.insert(m.key).second) return tl::unexpected(fmt::format("duplicate field `{}`", m.key));
    if (m.key == "name" || m.key == "cwd" || m.key == "stamp") {
      auto s = as_string(m.value);
      if (!s) return tl::unexpected(s.error());
      (m.key == "name" ? step.name : m.key == "cwd" ? step.cwd : step.stamp) = std::move(*s);
    } else if (m.key == "run" || m.key == "fingerprint") {
      auto s = as_strings(m.value);
      if (!s) return tl::unexpected(s.error());
      (m.key == "run" ? step.run : step.fingerprint) = std::move(*s);
    } else if (!m.value.is_null()) {
      // Only `tool` gets here. A null leaves step.tool empty, just as a missing key does, which is
      // how the null from write_prepare_spec reads back as no tool.
      auto s = as_string(m.value);
      if (!s) return tl::unexpected(s.error());
      step.tool = std::move(*s);
    }
  }
  // `tool` is left out of this list because it is the one optional key.
  for (std::string_view key : {"name", "cwd", "run", "fingerprint", "stamp"}) {
    if (seen.count(key) == 0) return tl::unexpected(fmt::format("missing field `{}`", key));
  }
  return step;
}

// Sets `*ok` to false when the file cannot be opened or the read fails. An empty file gives an
// empty string with `*ok` true, so a caller that must tell the two apart has to look at the flag.
std::string read_text(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) *ok = false;
  return data;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Writes straight to the descriptor with no buffer, so a message keeps its place among the output
// of preparers that share standard error. Short writes are continued and EINTR is retried; after
// any other error the rest of the line is dropped, since a lost message must not stop the run.
void say(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

/// Replaces the stamp file (0666 before the umask). The stamp directory lies in the daemon's
/// state, but the job that just ran could have planted a link at the stamp's name: the file is
/// written beside it and renamed over it, so a link is replaced, never followed.
std::optional<std::string> write_stamp(const std::string& path, const std::string& text) {
  std::error_code ec;
  // The error code is not examined here: if the directory is still missing, the write below fails
  // and that error is the one reported.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  core::fs::AtomicWriteOptions options;
  options.mode = 0666;
  options.honour_umask = true;
  // A stamp lost in a power cut only runs the preparer once more.
  options.durable = false;
  auto written = core::fs::write_file_atomic(path, text, options);
  if (!written) return core::sys::errno_text(written.error().code);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> prepare_step_name_error(std::string_view name) {
  if (core::fs::is_plain_name(name)) return std::nullopt;
  // Quoting as a JSON string keeps an empty name visible as a pair of quotes and shows a NUL in
  // escaped form.
  std::string quoted;
  proto::append_json_string(quoted, name);
  return fmt::format(
      "preparer name {} is not a plain file name (it names the preparer's stamp file) - use a "
      "name that is not empty, \".\" or \"..\" and holds no \"/\" or NUL",
      quoted);
}

std::optional<std::string> prepare_spec_name_error(const PrepareSpec& spec) {
  for (const auto& step : spec.steps) {
    if (auto error = prepare_step_name_error(step.name)) return error;
  }
  return std::nullopt;
}

// Checks shape only. Step names are not tested here; that is the work of prepare_spec_name_error,
// which a caller has to run separately.
tl::expected<PrepareSpec, std::string> parse_prepare_spec(std::string_view text) {
  auto root = proto::json::parse(text);
  if (!root) return tl::unexpected(root.error());
  if (!root->is_object()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected struct PrepareSpec", root->describe()));
  }
  PrepareSpec spec;
  bool have_steps = false;
  for (const auto& m : root->members) {
    if (m.key != "steps") continue;
    // A flag is needed rather than a look at spec.steps: the first `steps` may have been an empty
    // array, which is valid, and a second one must still be refused.
    if (have_steps) return tl::unexpected(std::string("duplicate field `steps`"));
    have_steps = true;
    if (!m.value.is_array()) {
      return tl::unexpected(fmt::format("invalid type: {}, expected a sequence", m.value.describe()));
    }
    for (const auto& item : m.value.items) {
      auto step = read_step(item);
      if (!step) return tl::unexpected(step.error());
      spec.steps.push_back(std::move(*step));
    }
  }
  if (!have_steps) return tl::unexpected(std::string("missing field `steps`"));
  return spec;
}

std::string write_prepare_spec(const PrepareSpec& spec) {
  auto strings = [](std::string& out, const std::vector<std::string>& words) {
    out += '[';
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ',';
      proto::append_json_string(out, words[i]);
    }
    out += ']';
  };
  std::string out = "{\"steps\":[";
  for (size_t i = 0; i < spec.steps.size(); ++i) {
    const auto& s = spec.steps[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    proto::append_json_string(out, s.name);
    out += ",\"cwd\":";
    proto::append_json_string(out, s.cwd);
    out += ",\"run\":";
    strings(out, s.run);
    out += ",\"fingerprint\":";
    strings(out, s.fingerprint);
    out += ",\"tool\":";
    if (s.tool) {
      proto::append_json_string(out, *s.tool);
    } else {
      out += "null";
    }
    out += ",\"stamp\":";
    proto::append_json_string(out, s.stamp);
    out += '}';
  }
  out += "]}";
  return out;
}

std::optional<std::string> first_version_token(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size() && !digit(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  size_t end = i;
  // For "v18.17.0-rc1" the scan starts at the 1, takes each dot because a digit follows, and stops
  // at the hyphen, giving "18.17.0". For "3. beta" the dot has no digit after it, so the token is
  // "3".
  while (end < text.size()) {
    if (digit(text[end])) {
      ++end;
    } else if (text[end] == '.' && end + 1 < text.size() && digit(text[end + 1])) {
      ++end;
    } else {
      break;
    }
  }
  return std::string(text.substr(i, end - i));
}

std::optional<std::string> tool_major_version(const std::string& tool) {
  // run_capture trims the output; only its first line matters.
  auto out = host::run_capture(tool, {"--version"});
  if (!out) return std::nullopt;
  std::string_view line = *out;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto token = first_version_token(line);
  if (!token) return std::nullopt;
  // "18.17.0" becomes "18". A token without a dot, such as "7", is kept whole, because substr
  // takes everything when find returns npos.
  return token->substr(0, token->find('.'));
}

// The order of `paths` counts: the same files listed differently give another digest. With no
// paths the digest is constant, and the stamp then varies only with the tool and the platform.
std::string fingerprint_digest(const std::vector<std::string>& paths) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const char zero = 0;
  for (const auto& p : paths) {
    EVP_DigestUpdate(ctx, p.data(), p.size());
    // The zero byte marks where a path ends and its contents begin. Without it, path "ab" holding
    // "c" and path "a" holding "bc" would both feed "abc" into the hash.
    EVP_DigestUpdate(ctx, &zero, 1);
    bool ok = false;
    std::string contents = read_text(p, &ok);
    // Opening a directory for reading can succeed on Linux, so a good open alone does not prove
    // there is a file; a directory counts as absent.
    if (!ok || std::filesystem::is_directory(p)) contents = "<absent>";
    EVP_DigestUpdate(ctx, contents.data(), contents.size());
    EVP_DigestUpdate(ctx, &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two digits per byte, zero padded: a byte of 5 becomes "05", so the 32 bytes always give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// run_preparers compares this text as a whole, so any change to the format makes every stamp on
// disk differ and each preparer run once more. It must not begin or end with white space, since
// only the text read from the file is trimmed. A tool whose version could not be found gives
// "none", the same as a step without a tool.
std::string stamp_text(const std::string& digest, const std::optional<std::string>& tool_major) {
  return fmt::format("{} tool={} os={} arch={} libc={}", digest, tool_major.value_or("none"),
                     kBuildOs, kBuildArch, kBuildLibc);
}

PrepareVerdict run_preparers(const std::vector<PrepareStepAbs>& steps, std::optional<mode_t> umask) {
  for (const auto& step : steps) {
    std::optional<std::string> major;
    if (step.tool) major = tool_major_version(*step.tool);
    // Computed in this step's turn, so it sees files that earlier steps changed, but before the
    // step itself runs. A step that rewrites one of its own fingerprinted files therefore finds a
    // different stamp next time.
    const std::string stamp = stamp_text(fingerprint_digest(step.fingerprint), major);
    bool readable = false;
    const std::string recorded = read_text(step.stamp, &readable);
    const std::string_view held = trim(recorded);
    // A missing or empty stamp file leaves `held` empty, which never equals a stamp, so the step
    // runs.
    if (held == stamp) continue;
    const char* reason = held.empty() ? "first run on this pool"
                                      : "the lockfile, the tool or the platform changed";
    say(fmt::format("merovane: preparing '{}' ({}): {}", step.name, reason, join(step.run)));
    // Must come before the launch: the message for a failed start reads step.run[0].
    if (step.run.empty()) {
      say(fmt::format("merovane: preparer '{}' runs nothing", step.name));
      return {78};
    }
    core::sys::LaunchOptions options;
    options.argv = step.run;
    options.cwd = step.cwd;
    // A preparer runs as a step of the job: it keeps the shim's group and signal state.
    options.signals = core::sys::SignalState::inherit;
    auto child = launch_with_umask(options, umask);
    if (!child) {
      const int code = child.error().code;
      say(fmt::format("merovane: preparer '{}' could not start: {}: {} - the job did not run",
                      step.name, step.run[0], core::sys::errno_text(code)));
      // ENOENT gives 127, the status shells use for a command not found; any other launch error,
      // such as EACCES, gives 69.
      return {code == ENOENT ? 127 : 69};
    }
    auto status = core::sys::wait_child(*child);
    int failed = 0;
    if (!status) {
      failed = 70;
    } else if (WIFEXITED(*status)) {
      failed = WEXITSTATUS(*status);
    } else {
      // A child ended by a signal has no exit status, so it gets the same 70 as a failed wait. It
      // must not be 0, or the step would pass as done and be stamped.
      failed = 70;
    }
    if (failed != 0) {
      say(fmt::format(
          "merovane: preparer '{}' failed with exit {} - the job did not run; its output is above",
          step.name, failed));
      return {failed};
    }
    // Reached only after status 0, so a failed step leaves the old stamp in place and is tried
    // again next time. A stamp that cannot be written does not stop the job, because the
    // preparation itself succeeded.
    if (auto err = write_stamp(step.stamp, stamp)) {
      say(fmt::format(
          "merovane: preparer '{}' ran, but its stamp could not be written ({}) - it will run "
          "again next time",
          step.name, *err));
    }
    say(fmt::format("merovane: '{}' prepared", step.name));
  }
  // An empty stop_status means go on with the job; an empty list of steps ends here too.
  return {};
}

}  // namespace merovane::agent::jobs
