// merovane-coordinator: the read-only fleet mirror.
#include "coord/cli.h"

int main(int argc, char** argv) { return merovane::coord::run_main(argc, argv); }
