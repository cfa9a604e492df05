/*
 * Passes a job start through a row of gates, nearly all of which can end the wrapper with a status
 * of their own before the command is reached.
 */
#include "agent/jobs/exec_shim.h"

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/jobs/preparers.h"
#include "agent/jobs/shim_core.h"
#include "core/fs/atomic_file.h"

namespace merovane::agent::jobs {

int exec_shim(const std::vector<std::string>& argv, const std::optional<std::string>& prepare_file,
              const ShimOptions& options) {
  if (argv.empty()) return shim_empty_argv();
  shim_hold_if_frozen(options);
  if (!shim_await_go(options)) return kExitTempFail;
  if (!shim_pin_folders(options)) return kExitSoftware;
  if (prepare_file) {
    auto text = core::fs::read_file(*prepare_file);
    // A failed read and a failed parse end up in one error string, so the single branch below
    // reports either, and the command never starts with its preparers unread.
    tl::expected<PrepareSpec, std::string> spec =
        text ? parse_prepare_spec(*text)
             : tl::expected<PrepareSpec, std::string>(tl::unexpected(text.error().text()));
    if (!spec) {
      fmt::print(stderr, "exec-shim: cannot read the preparers at {}: {}\n", *prepare_file,
                 spec.error());
      return kExitSoftware;
    }
    PrepareVerdict verdict = run_preparers(spec->steps, options.umask);
    if (verdict.stop_status) return *verdict.stop_status;
  }
  return shim_run_command(argv, options);
}

}  // namespace merovane::agent::jobs
