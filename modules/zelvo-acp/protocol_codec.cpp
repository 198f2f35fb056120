/*
 * Instantiates decode() once per listed message, answering the header's extern template
 * declarations.
 */
#include "zelvo-acp/protocol_codec.hpp"

namespace zelvo_acp {

#define ZELVO_ACP_DECODE(T) template std::expected<T, std::string> decode<T>(const nlohmann::ordered_json&);
ZELVO_ACP_MESSAGES(ZELVO_ACP_DECODE)
#undef ZELVO_ACP_DECODE

}  // namespace zelvo_acp
