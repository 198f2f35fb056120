// The pinned MCP servers start and answer: an initialize handshake and a
// tools/list exchange with each, over standard input and output (the stdio test
// server's transport) through the JSON-RPC connection, and with the everything
// server over streamable HTTP too. The answers are read with the MCP records of
// zelvo-mcp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_server.hpp"
#include "stdio_server.hpp"
#include "testing/mcp_test_servers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-http/http_client.hpp"
#include "zelvo-http/sse.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo-jsonrpc/message.hpp"
#include "zelvo-jsonrpc/stream_transport.hpp"
#include "zelvo-mcp/protocol_records.hpp"

namespace {

namespace asio = boost::asio;
namespace servers = zelvo_testing::mcp_servers;
using namespace std::chrono_literals;
using asio::awaitable;
using zelvo_jsonrpc::Json;
using zelvo_testing::HttpServer;
using zelvo_testing::start_http_server;
using zelvo_testing::TempDir;

// Drives the servers through the same short conversation and judges the answers once the event
// loop has ended. Both transports run as a coroutine under run_with_deadline and hand back an
// Answers value. Over stdio, call() sends requests through a JSON-RPC Connection; over HTTP,
// post() sends one message per request, and later posts repeat the session id from the initialize
// answer. Raw results become records in read_result, and trouble travels in a shared failure
// string. The order matters: initialize, then notifications/initialized, then tools/list.
constexpr const char *kProtocolVersion = "2025-11-25";

// Both transports send these same parameters. The empty capabilities object tells the server that
// the client offers no optional features; Json::object() is needed because a default Json would be
// null.
Json initialize_params() {
  return Json{
      {"protocolVersion", kProtocolVersion},
      {"capabilities", Json::object()},
      {"clientInfo", {{"name", "zelvo-smoke-test"}, {"version", "0.1.0"}}}};
}

// What a server answered to initialize and tools/list.
struct Answers {
  std::optional<zelvo_mcp::InitializeResult> initialize;
  std::optional<zelvo_mcp::ListToolsResult> tools;
  std::string failure;

  std::vector<std::string> tool_names() const {
    std::vector<std::string> names;
    if (tools) {
      for (const auto &tool : tools->tools)
        names.push_back(tool.name);
    }
    return names;
  }
};

// Runs `body` on a fresh io_context until it finishes or a generous deadline
// passes (a server that never answers fails the test instead of hanging it).
Answers run_with_deadline(
    std::function<awaitable<Answers>(asio::any_io_executor)> body) {
  // The closure in `body` holds the captures the coroutine uses. As a parameter it outlives io,
  // whose destructor destroys a coroutine still suspended at the deadline.
  asio::io_context io;
  std::optional<Answers> answers;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()),
                 [&](std::exception_ptr e, Answers a) {
                   failure = e;
                   // After an exception Asio passes a default-constructed Answers, which must not
                   // be taken for a real one.
                   if (!e)
                     answers = std::move(a);
                   // What the connection leaves behind (its ended read loop)
                   // need not run to its end.
                   io.stop();
                 });
  io.run_for(60s);
  if (failure)
    std::rethrow_exception(failure);
  // The handler sets either failure or answers, so both being empty means that it never ran.
  if (!answers)
    return Answers{.failure = "no answer within the deadline"};
  return std::move(*answers);
}

// Reads a result with one of the MCP records; the failure names the method.
template <class T>
std::optional<T> read_result(
    const Json &result,
    zelvo_common::ReadResult<T> (*reader)(const zelvo_common::JsonNode &),
    std::string_view method, std::string &failure) {
  const auto document = zelvo_common::JsonNode::from_json(result);
  auto read = reader(document);
  if (!read) {
    failure = std::string(method) +
              " result unreadable: " + read.error().message + " in " +
              result.dump();
    return std::nullopt;
  }
  return std::move(*read);
}

// Sends one request and waits for its answer. The failure text tells the two ways to fail apart:
// "tools/list not sent: ..." when the request did not go out, "tools/list: ..." when it did but no
// result came back. Success leaves `failure` as it was. The connection and `failure` are held by
// reference across both waits, so the caller must keep them alive until the call ends.
awaitable<std::optional<Json>> call(zelvo_jsonrpc::Connection &connection,
                                    std::string method,
                                    std::optional<Json> params,
                                    std::string &failure) {
  auto pending = co_await connection.send_request(method, std::move(params));
  if (!pending) {
    failure = method + " not sent: " + pending.error().message;
    co_return std::nullopt;
  }
  auto answer = co_await pending->answer();
  if (!answer) {
    failure = method + ": " + answer.error().display();
    co_return std::nullopt;
  }
  std::optional<Json> result = std::move(*answer);
  co_return result;
}

// initialize, notifications/initialized, tools/list over the standard streams
// of the server `node <args>` started for it; what the server wrote to its
// error output goes to `error_output`.
Answers exchange_over_stdio(std::vector<std::string> args,
                            std::string &error_output) {
  return run_with_deadline([&](asio::any_io_executor ex) -> awaitable<Answers> {
    Answers answers;
    auto started =
        co_await zelvo_testing::start_stdio_server(ex, servers::kNode, args);
    if (!started) {
      answers.failure =
          "the server did not start: " + started.error().message();
      co_return answers;
    }
    // The tap is shared with the transport, so the error output can still be read here after the
    // transport has moved into the connection.
    auto tap = started->tap;
    zelvo_jsonrpc::Connection connection(ex, std::move(started->transport),
                                         nullptr);
    auto initialized = co_await call(connection, "initialize",
                                     initialize_params(), answers.failure);
    if (initialized) {
      answers.initialize =
          read_result(*initialized, zelvo_mcp::read_initialize_result,
                      "initialize", answers.failure);
    }
    if (answers.initialize) {
      auto sent =
          co_await connection.notify("notifications/initialized", std::nullopt);
      if (!sent)
        answers.failure =
            "notifications/initialized not sent: " + sent.error().message;
    }
    // Covers the earlier steps at once: a request not sent, an unreadable result or a failed
    // notification leaves text here and so skips tools/list.
    if (answers.failure.empty()) {
      auto listed = co_await call(connection, "tools/list", Json::object(),
                                  answers.failure);
      if (listed)
        answers.tools = read_result(*listed, zelvo_mcp::read_list_tools_result,
                                    "tools/list", answers.failure);
    }
    // Read before close(), since closing is meant to end the child. When the server did not start
    // or the deadline passes first, this line is not reached and the caller's log stays empty.
    error_output = tap->error_output();
    co_await connection.close();
    co_return answers;
  });
}

// The manifest beside an entry script (<package>/dist/index.js).
std::string installed_version(const char* entry) {
  // For /srv/pkg/dist/index.js the first parent_path() gives /srv/pkg/dist and the second
  // /srv/pkg, so the manifest is /srv/pkg/package.json.
  const auto manifest = std::filesystem::path(entry).parent_path().parent_path() / "package.json";
  std::ifstream in(manifest);
  // With exceptions off, a missing file or broken JSON gives a discarded value, which is not an
  // object and so leads to the placeholder text below.
  const auto parsed = Json::parse(in, nullptr, false);
  // contains() has to come before the lookup: operator[] on a const Json requires the key to
  // exist.
  return parsed.is_object() && parsed.contains("version") && parsed["version"].is_string()
             ? parsed["version"].get<std::string>()
             : "<no version in " + manifest.string() + ">";
}

TEST(McpTestServers, TheInstalledServersAreThePinnedVersions) {
  EXPECT_EQ(installed_version(servers::kEverythingEntry), servers::kEverythingVersion);
  EXPECT_EQ(installed_version(servers::kFilesystemEntry), servers::kFilesystemVersion);
}

TEST(McpTestServers, EverythingServerAnswersOverStdio) {
  std::string log;
  const Answers answers =
      exchange_over_stdio({servers::kEverythingEntry, "stdio"}, log);
  // Checked before the ASSERT so that the reason is printed even when the test stops there.
  EXPECT_EQ(answers.failure, "") << log;
  ASSERT_TRUE(answers.initialize && answers.tools) << log;
  EXPECT_EQ(answers.initialize->protocol_version, kProtocolVersion);
  EXPECT_THAT(answers.initialize->server_info.name,
              ::testing::HasSubstr("everything"));
  EXPECT_THAT(answers.tool_names(),
              ::testing::IsSupersetOf({"echo", "get-sum"}));
}

TEST(McpTestServers, FilesystemServerAnswersOverStdio) {
  TempDir dir;
  const auto root = dir.path() / "root";
  std::filesystem::create_directories(root);
  std::string log;
  const Answers answers =
      exchange_over_stdio({servers::kFilesystemEntry, root.string()}, log);
  EXPECT_EQ(answers.failure, "") << log;
  ASSERT_TRUE(answers.initialize && answers.tools) << log;
  EXPECT_EQ(answers.initialize->protocol_version, kProtocolVersion);
  EXPECT_THAT(answers.tool_names(),
              ::testing::IsSupersetOf(
                  {"read_text_file", "list_directory", "write_file"}));
}

// --- streamable HTTP
// -----------------------------------------------------------------------------

// The JSON-RPC messages of a POST answer: a JSON body, or the data of its
// server-sent events.
std::vector<zelvo_jsonrpc::MessageOrInvalid>
messages_of(const zelvo_http::HttpHeaders &headers, const std::string &body) {
  std::vector<std::string> texts;
  // A prefix test, so that "text/event-stream; charset=utf-8" matches too; a missing header counts
  // as plain JSON.
  if (headers.get("Content-Type")
          .value_or("")
          .starts_with("text/event-stream")) {
    zelvo_http::SseParser parser;
    // An event is complete only at a blank line. The added line breaks finish a last event whose
    // body ended without one; further blank lines yield no event.
    for (auto &event : parser.feed(body + "\n\n"))
      texts.push_back(std::move(event.data));
  } else if (!body.empty()) {
    texts.push_back(body);
  }
  // An empty body, as with a notification's 202, gives no texts and so an empty list of messages.
  std::vector<zelvo_jsonrpc::MessageOrInvalid> out;
  for (const auto &text : texts) {
    auto parsed = zelvo_jsonrpc::parse_text(text);
    if (!parsed)
      continue;
    for (auto &m : parsed->messages)
      out.push_back(std::move(m));
  }
  return out;
}

struct Posted {
  // Stays 0 when no response came.
  int status = 0;
  std::optional<std::string> session_id;
  std::optional<Json> result;
};

// Sends one message and gathers the answer. An HTTP error status does not set `failure`; it is
// only recorded in `status` for the test to compare.
awaitable<Posted> post(const zelvo_http::HttpClient &client,
                       const std::string &url,
                       const std::optional<std::string> &session_id,
                       zelvo_jsonrpc::Message message, std::string &failure) {
  zelvo_http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.add("Content-Type", "application/json");
  // Streamable HTTP wants the client to accept both forms, and messages_of reads either.
  request.headers.add("Accept", "application/json, text/event-stream");
  // Absent on the initialize request, since the server hands out the id in its answer to it.
  if (session_id) {
    request.headers.add("Mcp-Session-Id", *session_id);
    request.headers.add("Mcp-Protocol-Version", kProtocolVersion);
  }
  request.body = zelvo_jsonrpc::serialize(message);
  Posted posted;
  auto response = co_await client.request(std::move(request));
  if (!response) {
    failure = "POST failed: " + response.error().message;
    co_return posted;
  }
  posted.status = response->status;
  if (auto id = response->headers.get("Mcp-Session-Id"))
    posted.session_id = std::string(*id);
  auto body = co_await response->read_body(4 * 1024 * 1024);
  if (!body) {
    failure = "POST body unreadable: " + body.error().message;
    co_return posted;
  }
  // Messages are picked by kind, not by id, as each POST carries one message. Notifications in the
  // stream match neither check and are passed over.
  for (auto &m : messages_of(response->headers, *body)) {
    if (!m)
      continue;
    if (auto *r = std::get_if<zelvo_jsonrpc::Response>(&*m))
      posted.result = std::move(r->result);
    if (auto *e = std::get_if<zelvo_jsonrpc::ErrorResponse>(&*m))
      failure = "error response " + e->error.display();
  }
  co_return posted;
}

TEST(McpTestServers, EverythingServerAnswersOverStreamableHttp) {
  auto server = start_http_server();
  ASSERT_TRUE(server) << "the streamable HTTP server did not start listening";
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
  auto client = zelvo_http::HttpClient::create();
  ASSERT_TRUE(client.has_value());

  // Gets one entry per finished post, so a list cut short shows where the exchange stopped.
  std::vector<int> statuses;
  const Answers answers =
      run_with_deadline([&](asio::any_io_executor) -> awaitable<Answers> {
        Answers out;
        const std::optional<std::string> no_session;
        zelvo_jsonrpc::Request initialize{
            .id = 0, .method = "initialize", .params = initialize_params()};
        Posted init = co_await post(*client, url, no_session,
                                    std::move(initialize), out.failure);
        statuses.push_back(init.status);
        // Later posts need the session id, so an initialize result alone is not enough to go on.
        if (!init.result || !init.session_id) {
          if (out.failure.empty())
            out.failure = "initialize gave no result or no session id";
          co_return out;
        }
        out.initialize =
            read_result(*init.result, zelvo_mcp::read_initialize_result,
                        "initialize", out.failure);
        zelvo_jsonrpc::Notification initialized{
            .method = "notifications/initialized", .params = std::nullopt};
        Posted note = co_await post(*client, url, init.session_id,
                                    std::move(initialized), out.failure);
        statuses.push_back(note.status);
        zelvo_jsonrpc::Request list{
            .id = 1, .method = "tools/list", .params = Json::object()};
        Posted listed = co_await post(*client, url, init.session_id,
                                      std::move(list), out.failure);
        statuses.push_back(listed.status);
        if (listed.result) {
          out.tools =
              read_result(*listed.result, zelvo_mcp::read_list_tools_result,
                          "tools/list", out.failure);
        }
        co_return out;
      });
  // log_text() is evaluated only when the check fails, and it returns all the text gathered so
  // far, so a second call loses nothing.
  EXPECT_EQ(answers.failure, "") << server->log_text();
  // initialize and tools/list are answered with 200; the notification gets 202, accepted with
  // nothing to return.
  EXPECT_EQ(statuses, (std::vector<int>{200, 202, 200}));
  ASSERT_TRUE(answers.initialize && answers.tools)
      << server->log_text();
  EXPECT_EQ(answers.initialize->protocol_version, kProtocolVersion);
  EXPECT_THAT(answers.tool_names(),
              ::testing::IsSupersetOf({"echo", "get-sum"}));
}

} // namespace
