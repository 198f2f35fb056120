#pragma once

// The failures of an HTTP exchange. HTTP error statuses (404, 401, 500...) are not among them:
// they are ordinary responses.

#include <string>

namespace zelvo_http {

struct HttpError {
  enum class Kind {
    // The server could not be reached: name resolution, connection refused or unreachable.
    Connect,
    // The total or the connect time-out ran out.
    Timeout,
    // The TLS handshake or the verification of the server's certificate failed.
    Tls,
    // The request's cancellation token fired.
    Cancelled,
    // The body is larger than the reader's limit.
    TooLarge,
    // A redirect that the request's redirect rule refused (the message says why).
    Redirect,
    // The request was refused before anything was sent: a malformed URL, a header that cannot be
    // sent, an unreadable CA bundle.
    InvalidRequest,
    // Any other failure of the transfer (the message says which).
    Other,
  };
  Kind kind = Kind::Other;
  // A complete text: what failed, then the transport's own description.
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace zelvo_http
