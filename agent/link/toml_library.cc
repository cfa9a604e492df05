// toml++'s compiled part, built into the daemon program itself instead of loaded from
// libtomlplusplus.so, for the same reason as fmt's beside it: no shared C++ library at start.
// toml++ supports this directly: one unit defines TOML_IMPLEMENTATION.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
