#pragma once

// The status line's text of an HTTP status code, as error messages print it.

#include <string>
#include <string_view>

namespace zelvo_http {

// The reason phrase of a status ("Too Many Requests"); "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);
// "429 Too Many Requests".
std::string status_text(int status);

}  // namespace zelvo_http
