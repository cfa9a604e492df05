// merovaned: the worker daemon. The command line comes with the serve issue; for now the
// program names its build.
#include <cstdio>

int main() {
  std::printf("merovaned %s (%s)\n", MEROVANE_VERSION, MEROVANE_GIT_COMMIT);
  return 0;
}
