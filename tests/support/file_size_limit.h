#pragma once
// Lowers this process's file size limit while it lives: a write past it is cut short (EFBIG)
// instead of killing the process, as a full disk cuts one short (ENOSPC). Header-only.
//
//   FileSizeLimit limit(fs::file_size(log) + 40);   // room for 40 bytes more in any file
//   ASSERT_TRUE(limit.ok());

#include <signal.h>
#include <sys/resource.h>

namespace merovane::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

}  // namespace merovane::testing
