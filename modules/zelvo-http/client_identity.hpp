#pragma once

// Checks of the PEM texts that an HTTP client is given for TLS: trusted root certificates, and the
// client's own identity (its certificate followed by its private key).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zelvo_http {

// How many certificates the PEM text holds; fails when it holds none or one does not parse.
std::expected<std::size_t, std::string> count_pem_certificates(std::string_view pem);

// The text holds a certificate and a private key that belongs to it (in either order, with any
// other PEM blocks between); the reason otherwise.
std::expected<void, std::string> check_client_identity(std::string_view pem);

}  // namespace zelvo_http
