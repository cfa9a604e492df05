// merovaned: the worker daemon and its machine-local verbs.
#include "agent/cli.h"

int main(int argc, char** argv) { return merovane::agent::run_main(argc, argv); }
