/*
 * Runs the HTTP client against a small TLS server on the loopback address to check whom it trusts
 * and how it identifies itself. Certificates are made in memory for each test, so no key files are
 * needed, and each is self-signed and can serve as its own root. The server runs on its own thread
 * while `fetch` drives one request to its end on the test's side. The last test needs no server
 * and calls the PEM checks directly.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-http/client_identity.hpp"
#include "zelvo-http/http_client.hpp"

namespace zelvo_http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using zelvo_testing::HasError;
using zelvo_testing::HasValue;

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// Copies the text out, because the buffer belongs to the BIO and goes away with it. The length
// comes from the BIO since the data has no terminating NUL to rely on.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1 that can stand as its own root.
Certificate self_signed_for_loopback() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, so the certificate can be used at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelvo test"), -1, -1,
                             0);
  // Issuer and subject are the same name, which is what makes the certificate self-issued. `name`
  // points into the certificate and must not be freed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The client connects to an IP address, so the alternative name has to be an IP entry. The CA
  // flag and `keyCertSign` let the certificate act as a root, and `digitalSignature` lets its key
  // sign in the handshake.
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                    {NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_key_usage, "critical,keyCertSign,digitalSignature"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    // `X509_add_ext` stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions; a change after it
  // would make the certificate invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Answers every request on every TLS connection with 200 "secure".
class TlsServer {
 public:
  // With `client_root`, a client must present a certificate issued under it.
  explicit TlsServer(const Certificate& cert, const std::string* client_root = nullptr)
      : context_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain(asio::buffer(cert.cert_pem));
    context_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    // Without the second flag a client that sends no certificate would still be accepted, since
    // `verify_peer` alone only checks one that is offered.
    if (client_root) {
      context_.add_certificate_authority(asio::buffer(*client_root));
      context_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    // The accept loop is queued before the thread starts, because `run()` returns at once when
    // there is no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // Stopping makes `run()` return although the accept loop has no end of its own; the join then
    // keeps the thread from using members that are being destroyed.
    io_.stop();
    thread_.join();
  }
  // Port 0 in the constructor lets the system choose a free port, so the real one is read back
  // from the acceptor.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket socket) {
    // A client that rejects the certificate, or fails to send one, makes the handshake throw. That
    // ends this connection only, and the tests judge the outcome from the client's side.
    try {
      ssl::stream<tcp::socket> stream(std::move(socket), context_);
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      std::string request;
      char buf[1024];
      // Reads until the blank line that ends the headers; one read may bring only part of them. A
      // request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = co_await stream.async_read_some(asio::buffer(buf), use_awaitable);
        request.append(buf, n);
      }
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      co_await asio::async_write(stream, asio::buffer(response), use_awaitable);
    } catch (const std::exception&) {
    }
  }

  // Declared first because the acceptor is built on it, and members are constructed in the order
  // of declaration.
  asio::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Creation, request and body errors all come back through the same `expected`, so a test can match
// any of them alike. The body limit of 1024 bytes is ample for the 6 bytes of "secure".
std::expected<std::string, HttpError> fetch(const HttpClientOptions& options, const std::string& url) {
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(client.error());
  return zelvo_testing::run_async([&]() -> awaitable<std::expected<std::string, HttpError>> {
    HttpRequest request;
    request.url = url;
    auto response = co_await client->request(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto body = co_await response->read_body(1024);
    co_return body;
  }());
}

TEST(HttpClientTlsTest, VerifiesTheServerAgainstTheSystemRootsTheBundleOrTheExtraRoots) {
  const Certificate cert = self_signed_for_loopback();
  TlsServer server(cert);

  // With default options nothing vouches for the fresh certificate, so this shows that
  // verification is on before the two ways of adding trust are tried.
  auto untrusted = fetch({}, server.url());
  ASSERT_THAT(untrusted, HasError(::testing::Field(&HttpError::kind, HttpError::Kind::Tls)));
  EXPECT_THAT(untrusted.error().message, ::testing::StartsWith("TLS failure: "));

  HttpClientOptions extra;
  extra.extra_root_certificates = cert.cert_pem;
  EXPECT_THAT(fetch(extra, server.url()), HasValue(std::string("secure")));

  const auto bundle = std::filesystem::path(::testing::TempDir()) / "zelvo-http-test-bundle.pem";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the client reads it.
  std::ofstream(bundle) << cert.cert_pem;
  HttpClientOptions own_bundle;
  own_bundle.ca_bundle = bundle;
  EXPECT_THAT(fetch(own_bundle, server.url()), HasValue(std::string("secure")));
  std::filesystem::remove(bundle);
}

TEST(HttpClientTlsTest, PresentsTheClientIdentityToAServerThatAsks) {
  const Certificate server_cert = self_signed_for_loopback();
  // A second certificate with its own key. The server accepts clients under this one, while the
  // clients trust the server through the other.
  const Certificate client_cert = self_signed_for_loopback();
  TlsServer server(server_cert, &client_cert.cert_pem);

  HttpClientOptions anonymous;
  anonymous.extra_root_certificates = server_cert.cert_pem;
  EXPECT_FALSE(fetch(anonymous, server.url()).has_value());

  // Copied from the anonymous options so that it keeps trusting the server; the identity is the
  // only difference between the refused and the accepted request.
  HttpClientOptions identified = anonymous;
  identified.client_identity_pem = client_cert.cert_pem + "\n" + client_cert.key_pem;
  EXPECT_THAT(fetch(identified, server.url()), HasValue(std::string("secure")));

  HttpClientOptions mismatched = anonymous;
  // The certificate of one pair with the key of the other. The mismatch is found when the client
  // is created, before any connection is made.
  mismatched.client_identity_pem = client_cert.cert_pem + "\n" + server_cert.key_pem;
  auto refused = HttpClient::create(mismatched);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidRequest);
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("the private key does not belong to the certificate"));
}

TEST(HttpClientTlsTest, PemChecks) {
  const Certificate a = self_signed_for_loopback();
  const Certificate b = self_signed_for_loopback();
  const Certificate c = self_signed_for_loopback();
  EXPECT_THAT(count_pem_certificates(a.cert_pem + b.cert_pem + "\n" + c.cert_pem), HasValue(3u));
  // The private key block is skipped and not counted, but a text with no certificate at all is an
  // error and not a count of zero.
  EXPECT_THAT(count_pem_certificates(a.cert_pem + a.key_pem), HasValue(1u));
  EXPECT_FALSE(count_pem_certificates("hello").has_value());
  EXPECT_FALSE(count_pem_certificates(a.key_pem).has_value());
  std::string damaged = a.cert_pem;
  // The middle of the text falls in the base64 part, where an exclamation mark is not a legal
  // character.
  damaged[damaged.size() / 2] = '!';
  EXPECT_FALSE(count_pem_certificates(damaged).has_value());
  // Key and certificate may come in either order, but both must be there and belong together.
  EXPECT_TRUE(check_client_identity(a.key_pem + a.cert_pem).has_value());
  EXPECT_FALSE(check_client_identity(a.cert_pem).has_value());
  EXPECT_FALSE(check_client_identity(a.key_pem).has_value());
  EXPECT_FALSE(check_client_identity(a.cert_pem + b.key_pem).has_value());
}

}  // namespace
}  // namespace zelvo_http
