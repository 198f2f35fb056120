// `zelvo serve` on loopback, spoken to over real sockets: the refusals of the secret and origin
// checks, the ACP connection over a WebSocket, two clients at once, and the start-up errors.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"

// Starts the real program as a child process on loopback and checks how it answers over HTTP and
// WebSockets. Server owns the child: it picks a port, spawns, and ends the process in its
// destructor. Spawning returns before the child listens, so ready() has to succeed before a
// connection is tried. The port then goes to Client, which keeps one upgraded connection open, and
// to upgrade_status, which only reports how an upgrade ended. Start-up failures take another path,
// through a shell and run_program, because there the output and the exit status matter.
extern char** environ;

namespace zelvo_testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

constexpr const char* kSecret = "e2e-secret";

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, which
// leaves the number free for the child to bind.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// A `zelvo serve` child with its own data root; ended when the test ends.
class Server {
 public:
  // The extra words go after the port, so a test can add further flags of `serve`.
  explicit Server(const std::filesystem::path& root, std::vector<std::string> extra = {}) : port_(free_port()) {
    std::vector<std::string> argv = {ZELVO_BIN, "serve", "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // This is the child's whole environment. Nothing is inherited from the test run, so settings
    // of the person running it cannot change the outcome, and home and data both stay under root.
    std::vector<std::string> env = {"ZELVO_PATH_ROOT=" + root.string(), std::string("ZELVO_SERVER__SECRET_KEY=") + kSecret,
                                    "HOME=" + root.string(), "PATH=/usr/bin:/bin"};
    // posix_spawn takes arrays of char pointers ended by a null. These point into the strings of
    // argv and env, so neither vector may change once the pointers are taken.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so ZELVO_BIN has to be a path to the program. EXPECT is
    // used because a constructor cannot hold the ASSERT macros, which return a value-less result.
    EXPECT_EQ(posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
  }
  // The guard matters because kill with -1 would signal every process the user may signal, and
  // with 0 the test's own group.
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and also keeps a TempDir declared before the Server from being
    // removed while the child still runs.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  unsigned short port() const { return port_; }

  // Waits until /health answers.
  bool ready() {
    // 400 rounds with a 25 ms pause give the child about 10 seconds. A refused connection throws,
    // and that counts as not ready yet.
    for (int i = 0; i < 400; ++i) {
      try {
        if (get("/health").result_int() == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Opens a new connection for each request and throws on a network error, which ready() relies on
  // while the child is starting.
  http::response<http::string_body> request(http::verb method, const std::string& target,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string body = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces a field, so a Host among the headers overrides the default above, and of a
    // name given twice the last value stays.
    for (auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    // Has to follow the body, since it derives Content-Length from it.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }
  http::response<http::string_body> get(const std::string& target) { return request(http::verb::get, target); }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

// One ACP client over a WebSocket at /acp.
class Client {
 public:
  // Throws the handshake's failure (its status code is in the error) when the upgrade is refused.
  Client(unsigned short port, std::vector<std::pair<std::string, std::string>> headers, const std::string& target = "/acp")
      : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // The decorator edits the upgrade request while handshake() builds it, so it must be installed
    // first. It holds its own copy of the headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.handshake(response_, "127.0.0.1", target);
  }
  // Takes the next message as the answer without comparing ids, so no other message may be waiting
  // on this connection.
  Json call(int id, const std::string& method, Json params) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
    return receive();
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // Reads one whole message, and throws a system_error when the server has closed the connection.
  Json receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
};

// The status of a refused upgrade; 101 when it went through.
unsigned upgrade_status(unsigned short port, std::vector<std::pair<std::string, std::string>> headers,
                        const std::string& target = "/acp") {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code ec;
  // The overload with an error code does not throw on a refusal, so the status can be read from
  // the response either way.
  ws.handshake(response, "127.0.0.1", target, ec);
  return response.result_int();
}

Json initialize_params() { return Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}; }

TEST(ServeTest, TheEndpointAdmitsOnlyTheSecretAndAllowedOriginsAndServesClientsAtOnce) {
  TempDir dir;
  Server server(dir.path());
  ASSERT_TRUE(server.ready());

  auto health = server.get("/health");
  EXPECT_EQ(health.body(), "ok");
  EXPECT_EQ(server.get("/status").body(), "ok");
  EXPECT_EQ(server.request(http::verb::post, "/health").result_int(), 405u);

  const std::pair<std::string, std::string> secret{"X-Secret-Key", kSecret};
  struct Refusal {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    // 101 marks the rows that must be admitted.
    unsigned status;
  };
  // The wrong secret differs from kSecret only in the case of its last letter, so a comparison
  // that ignores case would fail here. The rebinding row sends the right secret and a loopback
  // Host, which leaves the Origin as the only ground for its 403.
  const std::vector<Refusal> refusals = {
      {"no secret", {}, "/acp", 401},
      {"wrong secret", {{"X-Secret-Key", "e2e-secreT"}}, "/acp", 401},
      {"foreign origin", {secret, {"Origin", "http://evil.example"}}, "/acp", 403},
      // A page of a rebinding name reaches the loopback port with its own origin.
      {"rebinding host", {secret, {"Origin", "http://attacker.example:3284"}, {"Host", "127.0.0.1"}}, "/acp", 403},
      {"loopback origin", {secret, {"Origin", "http://localhost:5173"}}, "/acp", 101},
      {"secret in the query", {}, std::string("/acp?token=") + kSecret, 101},
  };
  for (const auto& r : refusals) EXPECT_EQ(upgrade_status(server.port(), r.headers, r.target), r.status) << r.name;

  Client first(server.port(), {secret});
  Client second(server.port(), {secret});
  // Both connections are served; one's garbage does not disturb the other.
  first.send("{not json");
  // -32700 is JSON-RPC's parse error. The connection must survive it, since first goes on to
  // initialize below.
  EXPECT_EQ(first.receive()["error"]["code"], -32700);
  Json init = second.call(0, "initialize", initialize_params());
  EXPECT_EQ(init["result"]["agentInfo"]["name"], "zelvo");
  EXPECT_EQ(first.call(0, "initialize", initialize_params())["result"], init["result"]);
  // The data root is new, so there are no sessions yet. The extra parentheses keep the macro from
  // splitting the braces at their comma.
  EXPECT_EQ(first.call(1, "session/list", Json::object())["result"], (Json{{"sessions", Json::array()}}));
  // -32601 is JSON-RPC's code for an unknown method.
  EXPECT_EQ(second.call(1, "logout", Json::object())["error"]["code"], -32601);
  {
    // A message over the size limit ends that connection alone.
    Client big(server.port(), {secret});
    // 17 * 1024 * 1024 is 17,825,792 bytes. The send itself must go through; the closed connection
    // shows at the read that follows.
    big.send(std::string(17 * 1024 * 1024, 'x'));
    EXPECT_THROW(big.receive(), boost::system::system_error);
  }
  EXPECT_EQ(second.call(2, "authenticate", Json{{"methodId", "x"}})["result"], Json::object());

  // Over plain HTTP: initialize opens a connection, whose id the next request names.
  auto opened = server.request(http::verb::post, "/acp", {secret, {"Content-Type", "application/json"}},
                               Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", initialize_params()}}.dump());
  EXPECT_EQ(opened.result_int(), 200u);
  EXPECT_EQ(Json::parse(opened.body())["result"], init["result"]);
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(opened["acp-connection-id"].size(), 36u);
  auto closed = server.request(http::verb::delete_, "/acp", {secret, {"acp-connection-id", std::string(opened["acp-connection-id"])}});
  EXPECT_EQ(closed.result_int(), 202u);
}

TEST(ServeTest, StartUpErrorsEndTheCommand) {
  TempDir dir;
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "ZELVO_SERVER__SECRET_KEY must be set to start `zelvo serve`"},
      {{"ZELVO_SERVER__SECRET_KEY=   "}, {}, "ZELVO_SERVER__SECRET_KEY must be set"},
      {{std::string("ZELVO_SERVER__SECRET_KEY=") + kSecret}, {"--host", "localhost"}, "invalid socket address syntax"},
      {{std::string("ZELVO_SERVER__SECRET_KEY=") + kSecret}, {"--allowed-origin", "*"}, "--allowed-origin must be a non-wildcard Origin value"},
  };
  for (const auto& c : cases) {
    // `env -i` starts from an empty environment, so a secret set where the tests run cannot hide
    // the missing-secret case. The NAME=VALUE words must come before the command, because env
    // takes the first other word as the program.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "ZELVO_PATH_ROOT=" + dir.path().string(),
                                     "HOME=" + dir.path().string()};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    // The word `sh` becomes $0 and the words after it become "$@", so the shell runs the program
    // with its flags, joins its error output to the standard output and prints its exit status.
    // The case's own arguments, such as `--host localhost`, are appended last and so reach
    // `serve`.
    for (std::string word : {"/bin/sh", "-c", "\"$@\" 2>&1; echo \"status=$?\"", "sh", ZELVO_BIN, "serve", "--port", "0"}) {
      argv.push_back(word);
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran ran = run_program(argv);
    EXPECT_THAT(ran.out, testing::HasSubstr(c.message)) << ran.out;
    EXPECT_THAT(ran.out, testing::HasSubstr("status=1")) << ran.out;
  }
}

}  // namespace
}  // namespace zelvo_testing
