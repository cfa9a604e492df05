#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::agent::jobs {

/// One preparer with absolute paths, as a job's `prepare.json` holds it.
struct PrepareStepAbs {
  std::string name;
  std::string cwd;                       ///< absolute directory it runs in
  std::vector<std::string> run;          ///< program and arguments, run without a shell
  std::vector<std::string> fingerprint;  ///< files whose contents key the stamp
  std::optional<std::string> tool;       ///< program whose `--version` keys the stamp
  std::string stamp;                     ///< path of the stamp file
};

/// The content of `prepare.json`: the preparers in the order they run.
struct PrepareSpec {
  std::vector<PrepareStepAbs> steps;
};

/// A preparer's name becomes the file name of its stamp in the pool's stamp directory, so it must
/// be one plain file name: not empty, not "." or "..", without "/" or NUL. The reason it is not,
/// as a sentence with its remedy; none when it is.
std::optional<std::string> prepare_step_name_error(std::string_view name);

/// The first step of `spec` whose name fails prepare_step_name_error, with the reason.
std::optional<std::string> prepare_spec_name_error(const PrepareSpec& spec);

/// Reads `prepare.json`'s text: keys in any order, other keys ignored; a missing required key
/// ("missing field `x`") or a repeated key ("duplicate field `x`") refuses the whole file.
tl::expected<PrepareSpec, std::string> parse_prepare_spec(std::string_view text);

/// The compact form job start writes, keys in their fixed order and null for a missing tool.
std::string write_prepare_spec(const PrepareSpec& spec);

/// The first run of digits and dots in `text`, a dot counting only when a digit follows.
std::optional<std::string> first_version_token(std::string_view text);

/// The major version of `tool` from the first line of its `--version` output; none when it
/// cannot be run or prints no version.
std::optional<std::string> tool_major_version(const std::string& tool);

/// SHA-256 over each path, a zero byte, its contents (or "<absent>"), a zero byte; 64 hex digits.
std::string fingerprint_digest(const std::vector<std::string>& paths);

/// The one-line stamp text: digest, tool major version, and the platform this program was built
/// for.
std::string stamp_text(const std::string& digest, const std::optional<std::string>& tool_major);

/// What `run_preparers` decided: go on with the job, or stop with this exit status.
struct PrepareVerdict {
  std::optional<int> stop_status;
};

/// Runs the steps in order, skipping a step whose stamp file already holds its stamp. Messages go
/// to standard error, the preparers' own output to the inherited descriptors. The preparers start
/// with the file mode creation mask `umask` (this process's own when none); the stamps keep this
/// process's own.
PrepareVerdict run_preparers(const std::vector<PrepareStepAbs>& steps,
                             std::optional<mode_t> umask = std::nullopt);

}  // namespace merovane::agent::jobs
