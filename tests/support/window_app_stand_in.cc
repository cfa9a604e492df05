// Stand-in for the window app: logs its arguments, the Merovane variables of its environment
// and the signals it receives to the file named by STAND_IN_WINDOW_LOG (one line each, appended
// with one write). STAND_IN_WINDOW_ON_TERM chooses what SIGTERM does: "ignore" (logged, goes on
// running), "slow" (logged, quits 0.5 s later) or anything else (logged, quits at once). It
// ends by itself after 120 s so a failed test leaves nothing behind for long.

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t g_term = 0;

void on_term(int) { g_term = 1; }

void log_line(const std::string& line) {
  const char* path = std::getenv("STAND_IN_WINDOW_LOG");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string pid = std::to_string(::getpid());
  std::string args = "argv " + pid;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  log_line(args);
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "MEROVANE_", 9) == 0) log_line("env " + pid + " " + *e);
  }
  log_line("ready " + pid);

  const char* mode = std::getenv("STAND_IN_WINDOW_ON_TERM");
  std::string on_term_mode = mode ? mode : "";
  for (int i = 0; i < 1200; ++i) {
    timespec tick{0, 100 * 1000 * 1000};
    ::nanosleep(&tick, nullptr);
    if (!g_term) continue;
    g_term = 0;
    log_line("signal " + pid + " TERM");
    if (on_term_mode == "ignore") continue;
    if (on_term_mode == "slow") {
      timespec half{0, 500 * 1000 * 1000};
      ::nanosleep(&half, nullptr);
    }
    log_line("quit " + pid);
    return 0;
  }
  return 0;
}
