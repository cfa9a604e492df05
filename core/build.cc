#include "core/build.h"

#include <string>

namespace merovane::core::build {

proto::version::BuildId build_id() { return proto::version::this_build(); }

std::string_view build_id_static() {
  // A function-local static is initialised once, with other callers waiting for it.
  static const std::string text = build_id().text();
  return text;
}

}  // namespace merovane::core::build
