#pragma once

namespace merovane::agent {

/// The process exit statuses of `merovaned`. Callers outside the program read them: an ssh
/// client tells a missing daemon (70) from a relay that broke mid-copy (75), the job table reads
/// `exec-shim`'s.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRedCheck = 1;      ///< doctor found a failing red check
inline constexpr int kExitUsage = 64;        ///< every command-line parser error
inline constexpr int kExitUnavailable = 69;  ///< doctor without a home; exec-shim cannot start
inline constexpr int kExitSoftware = 70;     ///< internal or I/O failure
inline constexpr int kExitTempFail = 75;     ///< the relay's copying failed; a held lease
inline constexpr int kExitRefused = 77;      ///< gate refusal

}  // namespace merovane::agent
