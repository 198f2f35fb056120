#pragma once

// The lines of a streamed response body, for the stream parsers of the wire formats.

#include "zelvo-http/http_client.hpp"
#include "zelvo-provider-types/formats/response_lines.hpp"

namespace zelvo_providers {

// The body's lines (see response_lines); a transport failure while reading is the body-read error
// of response_body.
zelvo_provider_types::LineStreamPtr body_lines(zelvo_http::BodyStream body);

}  // namespace zelvo_providers
