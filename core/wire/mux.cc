#include "core/wire/mux.h"

namespace merovane::core::wire {

// The multiplexer for the Control family is compiled here once.
template class BasicMuxHandle<codec::ControlCodec>;

namespace mux {
template std::pair<MuxHandle, IncomingChannels> spawn_with<codec::ControlCodec>(
    std::shared_ptr<ByteStream> stream);
}  // namespace mux

}  // namespace merovane::core::wire
