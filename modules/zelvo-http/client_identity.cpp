/*
 * Checks PEM text with OpenSSL, either counting its certificates or matching a private key to a
 * certificate. Both checks empty the thread's OpenSSL error queue on entry and leave it empty on
 * each return, because the queue's content decides how a failure is reported.
 */
#include "zelvo-http/client_identity.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace zelvo_http {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the caller's bytes in place, so the text must outlive it.
Bio memory_bio(std::string_view pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// The reason of the last OpenSSL failure of this thread, and the queue emptied.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The PEM reader reports this reason when it finds no further block, which is the normal end of
// the text.
bool at_end_of_pem(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

}  // namespace

std::expected<std::size_t, std::string> count_pem_certificates(std::string_view pem) {
  ERR_clear_error();
  Bio bio = memory_bio(pem);
  if (!bio) return std::unexpected(openssl_reason("out of memory"));
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // The loop ends with a null certificate both at the end of the text and at a broken block; only
  // the queued error tells them apart.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0 && !at_end_of_pem(code)) return std::unexpected(openssl_reason("malformed PEM certificate"));
  ERR_clear_error();
  if (count == 0) return std::unexpected(std::string("no PEM certificate found"));
  return count;
}

std::expected<void, std::string> check_client_identity(std::string_view pem) {
  ERR_clear_error();
  // Reading moves a BIO forward, so the certificate and the key each get their own, starting at
  // the first byte. This is what lets them stand in either order.
  Bio cert_bio = memory_bio(pem);
  Bio key_bio = memory_bio(pem);
  if (!cert_bio || !key_bio) return std::unexpected(openssl_reason("out of memory"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                  &X509_free);
  if (!cert) return std::unexpected("no certificate: " + openssl_reason("no PEM certificate found"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return std::unexpected("no private key: " + openssl_reason("no PEM private key found"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected("the private key does not belong to the certificate: " +
                           openssl_reason("key values mismatch"));
  }
  ERR_clear_error();
  return {};
}

}  // namespace zelvo_http
