#pragma once

// A stored session as the protocol's session entry, with the session's facts in its `_meta`.

#include "zelvo-acp/protocol_records.hpp"

namespace zelvo::session {
struct Session;
}

namespace zelvo::acp {

zelvo_acp::SessionInfo session_info_from_session(const session::Session& session);

}  // namespace zelvo::acp
