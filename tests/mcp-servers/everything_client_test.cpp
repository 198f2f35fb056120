// The agent's MCP client against the pinned everything server over standard
// input and output: what a user of the client relies on, from the handshake to
// ending the server with the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stdio_server.hpp"
#include "testing/mcp/fake_elicitation_port.hpp"
#include "testing/mcp/fake_mcp_server.hpp"
#include "testing/mcp_test_servers.hpp"
#include "testing/run_io.hpp"
#include "zelvo-common/base64.hpp"
#include "zelvo-mcp/mcp_client.hpp"

namespace {

namespace asio = boost::asio;
namespace servers = zelvo_testing::mcp_servers;
namespace mcp = zelvo_provider_types::mcp;
using namespace std::chrono_literals;
using asio::awaitable;
using zelvo_common::CancellationToken;
using zelvo_mcp::Json;
using zelvo_mcp::McpClient;
using zelvo_mcp::McpRequestErrorKind;
using zelvo_testing::eventually;
using zelvo_testing::FakeElicitationPort;
using zelvo_testing::StdioServer;
using Executor = asio::any_io_executor;
using ClientPtr = std::shared_ptr<McpClient>;

// Runs the client against a real server process and checks both what the client returns and what
// it wrote to the server. connect_everything starts the process and hands its transport to
// McpClient::connect, while the process group and the tap, which records the sent messages, stay
// with the test. with_everything wraps this in run_io and passes the connected pair to the test's
// coroutine, so each such call has a server of its own. Results come back from awaited calls;
// notifications arrive separately through receivers, which the tests poll with eventually.
constexpr const char *kSession = "session-1";

zelvo_mcp::McpClientOptions client_options() {
  zelvo_mcp::McpClientOptions o;
  o.client_identity.default_name = "zelvo";
  o.working_dir = "/work/repo";
  // Longer than the one-second operations the tests wait out, and shorter than the 30-second one
  // that the cancellation test breaks off.
  o.timeout = 15s;
  return o;
}

// The everything server, started for one test, and a client connected to it;
// `client` is null (and the test failed) when the server did not start or the
// handshake failed.
struct Everything {
  // Members are destroyed in reverse order, so the client goes before this record of its server.
  StdioServer server;
  ClientPtr client;
};

// Reports a failure through EXPECT and then returns early, leaving `client` null; callers only
// have to test that pointer.
awaitable<Everything> connect_everything(Executor ex,
                                         zelvo_mcp::McpClientOptions options) {
  Everything out;
  std::vector<std::string> args{servers::kEverythingEntry, "stdio"};
  auto started = co_await zelvo_testing::start_stdio_server(ex, servers::kNode,
                                                            std::move(args));
  EXPECT_TRUE(started.has_value())
      << (started ? "" : started.error().message());
  if (!started)
    co_return out;
  // Kept before the connect, because the tap's error output is printed when the handshake fails.
  // The transport goes to the client alone, so the test holds nothing that would keep it open
  // after the client is released.
  out.server.process_group = started->process_group;
  out.server.tap = started->tap;
  auto connected = co_await McpClient::connect(std::move(started->transport),
                                               std::move(options));
  EXPECT_TRUE(connected.has_value())
      << (connected ? "" : connected.error().display()) << "\n"
      << out.server.tap->error_output();
  if (connected)
    out.client = std::move(*connected);
  co_return out;
}

// Runs `body` with a client of a fresh everything server.
void with_everything(
    zelvo_mcp::McpClientOptions options,
    std::function<awaitable<void>(Executor, Everything &)> body) {
  // The coroutine uses options and body by reference, so both have to outlive it; this depends on
  // run_io returning only when the coroutine is done.
  zelvo_testing::run_io(
      [&](Executor ex) -> awaitable<void> {
        auto everything = co_await connect_everything(ex, options);
        // connect_everything has already failed the test, so the body is just skipped.
        if (!everything.client)
          co_return;
        // `everything` lives in this coroutine's frame, so the body may use its reference across
        // suspensions. The same holds for the captures of a lambda passed as body, which stay in
        // the std::function until the await ends.
        co_await body(ex, everything);
      },
      zelvo_testing::LeftRunning::Allowed);
}

void with_everything(
    std::function<awaitable<void>(Executor, Everything &)> body) {
  with_everything(client_options(), std::move(body));
}

// The session and the request id set here are what the elicitation test expects to find again at
// its port.
zelvo_mcp::ToolCallContext call_context(std::string tool_call_request_id) {
  zelvo_mcp::ToolCallContext context;
  context.session_id = kSession;
  context.working_dir = std::filesystem::path("/work/repo");
  context.tool_call_request_id = std::move(tool_call_request_id);
  return context;
}

// The texts of a result's text items, in order.
std::vector<std::string> texts_of(const std::vector<mcp::Content> &content) {
  std::vector<std::string> out;
  for (const auto &item : content) {
    // Items of other kinds are skipped silently, so a check on the returned texts says nothing
    // about images or other content.
    if (auto *text = std::get_if<mcp::TextContent>(&item))
      out.push_back(text->text);
  }
  return out;
}

// The newline after each text keeps a substring check from matching across the border of two
// items.
std::string joined_texts(const mcp::CallToolResult &result) {
  std::string out;
  for (const auto &text : texts_of(result.content))
    out += text + "\n";
  return out;
}

// Every tool, following the server's cursors; fails the test on an error or a
// cursor loop.
awaitable<std::vector<mcp::Tool>> all_tools(McpClient &client) {
  std::vector<mcp::Tool> tools;
  // No cursor asks for the first page.
  std::optional<std::string> cursor;
  std::set<std::string> cursors_seen;
  for (;;) {
    auto page =
        co_await client.list_tools(kSession, cursor, CancellationToken());
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().display());
    // The tools gathered so far are still returned, so a caller may get a partial or empty list
    // along with the failed test.
    if (!page)
      break;
    tools.insert(tools.end(), page->tools.begin(), page->tools.end());
    if (!page->next_cursor)
      break;
    // insert() reports false for a cursor already seen. With the cursors a, b, a the loop stops
    // after the third page, whose tools are already in the list, instead of asking for page a
    // again.
    const bool fresh = cursors_seen.insert(*page->next_cursor).second;
    EXPECT_TRUE(fresh) << "cursor repeated: " << *page->next_cursor;
    if (!fresh)
      break;
    cursor = page->next_cursor;
  }
  co_return tools;
}

std::vector<std::string> names_of(const std::vector<mcp::Tool> &tools) {
  std::vector<std::string> names;
  for (const auto &tool : tools)
    names.push_back(tool.name);
  return names;
}

// --- handshake and listing
// ----------------------------------------------------------------------

TEST(EverythingServerClient,
     HandshakeGivesTheServersInfoAndTheVersionItSpeaks) {
  with_everything([](Executor, Everything &e) -> awaitable<void> {
    const auto info = e.client->get_info();
    // A coroutine cannot contain the plain return of the ASSERT macros, so each check that later
    // lines depend on is an EXPECT followed by its own test and co_return.
    EXPECT_TRUE(info.has_value());
    if (!info)
      co_return;
    // The client offers its newest revision; this server answers with the
    // newest it speaks.
    EXPECT_EQ(info->protocol_version, zelvo_mcp::kProtocolVersion20251125);
    EXPECT_THAT(info->server_info.name, ::testing::HasSubstr("everything"));
    EXPECT_FALSE(info->server_info.version.empty());
    EXPECT_TRUE(info->capabilities.tools.has_value());
    EXPECT_TRUE(info->instructions.has_value());
    // initialize went first, then notifications/initialized.
    const auto &sent = e.server.tap->sent;
    // The size is tested again below because the two index accesses need both messages to be
    // there.
    EXPECT_GE(sent.size(), 2u);
    if (sent.size() < 2)
      co_return;
    EXPECT_EQ(Json::parse(sent[0])["method"], "initialize");
    EXPECT_EQ(Json::parse(sent[1])["method"], "notifications/initialized");
  });
}

TEST(EverythingServerClient, ListsEveryToolAcrossPagesAndHearsTheListChange) {
  auto options = client_options();
  // The counter is shared with the client and has to be in the options before connecting, since
  // the announcement may come at any time after the handshake.
  auto list_version = std::make_shared<std::atomic<std::uint64_t>>(0);
  options.tool_list_version = list_version;
  with_everything(options, [&](Executor, Everything &e) -> awaitable<void> {
    auto tools = co_await all_tools(*e.client);
    auto names = names_of(tools);
    // Only a subset is named, so a server with more tools still passes.
    EXPECT_THAT(names, ::testing::IsSupersetOf(
                           {"echo", "get-sum", "trigger-long-running-operation",
                            "toggle-simulated-logging",
                            "trigger-elicitation-request"}));
    // A set drops repeated names, so the sizes differ as soon as two pages list the same tool.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(),
              names.size())
        << "a tool listed twice";
    // Through the interface's own paging helper the same list comes out.
    auto listed = co_await zelvo_mcp::list_all_tools(*e.client, kSession,
                                                     CancellationToken());
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      // Comparing the vectors checks the order as well as the names.
      EXPECT_EQ(names_of(*listed), names);
    }
    // The tools the server adds once it knows the client's capabilities are
    // announced.
    auto announced =
        co_await eventually([&] { return list_version->load() > 0; });
    // Any value above 0 will do, as the number of announcements is not part of what is checked.
    EXPECT_TRUE(announced);
  });
}

// --- tool calls
// ---------------------------------------------------------------------------------

TEST(EverythingServerClient, CallsSimpleToolsAndReadsTheirResults) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"echo", Json{{"message", "hello from zelvo"}}, "Echo: hello from zelvo"},
      {"get-sum", Json{{"a", 2}, {"b", 40}}, "The sum of 2 and 40 is 42."},
  };
  with_everything([&](Executor, Everything &e) -> awaitable<void> {
    for (const auto &c : cases) {
      auto result =
          co_await e.client->call_tool(call_context("call-" + c.tool), c.tool,
                                       c.arguments, CancellationToken());
      EXPECT_TRUE(result.has_value())
          << c.tool << ": " << (result ? "" : result.error().display());
      // Goes on with the next case, so one failed call does not hide the outcome of the others on
      // the same server.
      if (!result)
        continue;
      // is_error is optional: both an unset value and false count as success, and only an explicit
      // true fails.
      EXPECT_NE(result->is_error, std::optional<bool>(true)) << c.tool;
      EXPECT_THAT(texts_of(result->content), ::testing::ElementsAre(c.text))
          << c.tool;
    }
  });
}

TEST(EverythingServerClient, AFailingToolAndAnUnknownToolAreFailedResults) {
  with_everything([](Executor, Everything &e) -> awaitable<void> {
    // "two" is no number, so the server rejects the arguments before adding anything.
    Json bad_arguments{{"a", "two"}, {"b", 3}};
    auto failed =
        co_await e.client->call_tool(call_context("call-bad"), "get-sum",
                                     bad_arguments, CancellationToken());
    // The call itself succeeds here. The tool's failure travels inside the result, and an error in
    // `failed` would mean that no result came back at all.
    EXPECT_TRUE(failed.has_value()) << (failed ? "" : failed.error().display());
    if (failed) {
      // Unlike the check for success, this needs the flag to be set; an unset is_error would not
      // be equal.
      EXPECT_EQ(failed->is_error, std::optional<bool>(true));
      EXPECT_THAT(joined_texts(*failed),
                  ::testing::HasSubstr("Invalid arguments for tool get-sum"));
    }

    // This server answers a call of a tool it does not have with a failed
    // result carrying its protocol error, not with a JSON-RPC error; the client
    // passes it on as it came.
    auto unknown = co_await e.client->call_tool(call_context("call-unknown"),
                                                "no-such-tool", Json::object(),
                                                CancellationToken());
    EXPECT_TRUE(unknown.has_value())
        << (unknown ? "" : unknown.error().display());
    if (unknown) {
      EXPECT_EQ(unknown->is_error, std::optional<bool>(true));
      // -32602 is JSON-RPC's code for invalid parameters, here only as text inside the result.
      EXPECT_THAT(texts_of(unknown->content),
                  ::testing::ElementsAre(
                      "MCP error -32602: Tool no-such-tool not found"));
    }
    // The server goes on serving.
    Json still_here{{"message", "still here"}};
    auto echoed = co_await e.client->call_tool(
        call_context("call-after"), "echo", still_here, CancellationToken());
    EXPECT_TRUE(echoed.has_value());
  });
}

// --- prompts and resources
// ----------------------------------------------------------------------

TEST(EverythingServerClient, ListsPromptsAndGetsOneWithArguments) {
  with_everything([](Executor, Everything &e) -> awaitable<void> {
    // Only the first page is read, so args-prompt has to be on it.
    auto listed = co_await e.client->list_prompts(kSession, std::nullopt,
                                                  CancellationToken());
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().display());
    if (!listed)
      co_return;
    // Points into listed->prompts and is valid as long as that list is left alone.
    const zelvo_mcp::Prompt *args_prompt = nullptr;
    for (const auto &prompt : listed->prompts) {
      if (prompt.name == "args-prompt")
        args_prompt = &prompt;
    }
    EXPECT_NE(args_prompt, nullptr);
    if (!args_prompt)
      co_return;
    std::vector<std::pair<std::string, bool>> arguments;
    // value_or returns a new vector, which the range-for keeps alive for the whole loop. A prompt
    // without arguments gives an empty one, and the comparison below then fails.
    for (const auto &argument : args_prompt->arguments.value_or(
             std::vector<zelvo_mcp::PromptArgument>{})) {
      // An argument that does not say whether it is required counts as optional.
      arguments.emplace_back(argument.name, argument.required.value_or(false));
    }
    EXPECT_THAT(arguments, ::testing::ElementsAre(
                               std::pair<std::string, bool>{"city", true},
                               std::pair<std::string, bool>{"state", false}));

    struct Case {
      Json arguments;
      std::string text;
    };
    // The second case leaves out the optional state, and the expected text then ends after the
    // city, without the comma.
    const std::vector<Case> cases = {
        {Json{{"city", "Tromsø"}, {"state", "Troms"}},
         "What's weather in Tromsø, Troms?"},
        {Json{{"city", "Bergen"}}, "What's weather in Bergen?"},
    };
    for (const auto &c : cases) {
      auto got = co_await e.client->get_prompt(
          kSession, "args-prompt", c.arguments, CancellationToken());
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().display());
      if (!got)
        continue;
      // Gathers the contents of all messages so that texts_of can be used; ElementsAre then also
      // requires that there is just one text.
      std::vector<mcp::Content> contents;
      for (const auto &message : got->messages)
        contents.push_back(message.content);
      EXPECT_THAT(texts_of(contents), ::testing::ElementsAre(c.text));
    }
    // A required argument left out is the server's error.
    auto missing = co_await e.client->get_prompt(
        kSession, "args-prompt", Json::object(), CancellationToken());
    EXPECT_FALSE(missing.has_value());
    // error() may only be read when there is no value, hence the test after the EXPECT.
    if (!missing) {
      EXPECT_EQ(missing.error().kind(), McpRequestErrorKind::ServerError)
          << missing.error().display();
    }
  });
}

TEST(EverythingServerClient, ListsResourcesAcrossPagesAndReadsTextAndBlobs) {
  with_everything([](Executor, Everything &e) -> awaitable<void> {
    std::vector<zelvo_mcp::Resource> resources;
    std::optional<std::string> cursor;
    // The bound of 20 pages keeps a server that repeats its cursors from holding the test forever.
    // Here the pages read so far are then used as they are.
    for (int page = 0; page < 20; ++page) {
      auto listed = co_await e.client->list_resources(kSession, cursor,
                                                      CancellationToken());
      EXPECT_TRUE(listed.has_value())
          << (listed ? "" : listed.error().display());
      if (!listed)
        co_return;
      resources.insert(resources.end(), listed->resources.begin(),
                       listed->resources.end());
      if (!listed->next_cursor)
        break;
      cursor = listed->next_cursor;
    }
    // Taken only after the list is complete, because inserting more resources could move the
    // elements and leave the pointer dangling.
    const zelvo_mcp::Resource *document = nullptr;
    for (const auto &resource : resources) {
      // The last match wins; which of the static documents is read does not matter.
      if (resource.uri.starts_with("demo://resource/static/document/"))
        document = &resource;
    }
    EXPECT_NE(document, nullptr) << "no static document listed among "
                                 << resources.size() << " resources";
    if (document) {
      // The uri comes from the listing, which ties the two together: what is listed must also be
      // readable under the same uri.
      auto read = co_await e.client->read_resource(kSession, document->uri,
                                                   CancellationToken());
      EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().display());
      if (read) {
        EXPECT_EQ(read->contents.size(), 1u);
        if (!read->contents.empty()) {
          EXPECT_EQ(read->contents[0].uri, document->uri);
          EXPECT_TRUE(read->contents[0].is_text());
          EXPECT_FALSE(read->contents[0].text.value_or("").empty());
        }
      }
    }

    auto text = co_await e.client->read_resource(
        kSession, "demo://resource/dynamic/text/3", CancellationToken());
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
    if (text && !text->contents.empty()) {
      // Only the beginning is compared, so the rest of the text may vary.
      EXPECT_THAT(
          text->contents[0].text.value_or(""),
          ::testing::StartsWith("Resource 3: This is a plaintext resource"));
      EXPECT_FALSE(text->contents[0].blob.has_value());
    }
    auto blob = co_await e.client->read_resource(
        kSession, "demo://resource/dynamic/blob/4", CancellationToken());
    EXPECT_TRUE(blob.has_value()) << (blob ? "" : blob.error().display());
    if (blob && !blob->contents.empty()) {
      EXPECT_FALSE(blob->contents[0].is_text());
      // A missing blob or a failed decoding both end as an empty string, which fails the
      // StartsWith check instead of throwing.
      const auto bytes =
          zelvo_common::base64_decode(blob->contents[0].blob.value_or(""));
      EXPECT_THAT(bytes.value_or(""),
                  ::testing::StartsWith("Resource 4: This is a base64 blob"));
    }
    // A resource the server does not have is its error.
    auto unknown = co_await e.client->read_resource(
        kSession, "demo://resource/none/1", CancellationToken());
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error().kind(), McpRequestErrorKind::ServerError)
          << unknown.error().display();
    }
  });
}

// --- what the server sends while it works
// -------------------------------------------------------

// Moves what a receiver holds now into `into`, without waiting; how many `into`
// holds then.
std::size_t drain_into(zelvo_mcp::NotificationReceiver &receiver,
                       std::vector<zelvo_mcp::ServerNotification> &into) {
  while (auto next = receiver.try_receive())
    into.push_back(std::move(*next));
  // The total, not the number just moved, so that a caller can poll for a sum: one item at the
  // first call and two at the next give 1 and then 3.
  return into.size();
}

std::vector<zelvo_mcp::ServerNotification>
drain(zelvo_mcp::NotificationReceiver &receiver) {
  std::vector<zelvo_mcp::ServerNotification> out;
  drain_into(receiver, out);
  return out;
}

TEST(EverythingServerClient,
     ProgressOfALongRunningToolReachesTheCallsNotifierWhenAsked) {
  with_everything([](Executor ex, Everything &e) -> awaitable<void> {
    // A call through call_tool: the call's notifier gets what the server sends
    // during the call.
    auto [sender, receiver] =
        zelvo_common::make_unbounded_channel<zelvo_mcp::ServerNotification>(ex);
    auto context = call_context("call-long");
    context.notifier = sender;
    Json arguments{{"duration", 1}, {"steps", 2}};
    auto result =
        co_await e.client->call_tool(context, "trigger-long-running-operation",
                                     arguments, CancellationToken());
    context.notifier.reset();
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    if (result) {
      EXPECT_THAT(texts_of(result->content),
                  ::testing::ElementsAre("Long running operation completed. "
                                         "Duration: 1 seconds, Steps: 2."));
    }
    // The client's call carries no progress token, so this server reports no
    // progress for it (what reaches the notifier then are the server's log
    // lines).
    auto during_call = drain(receiver);
    // Other notifications are allowed here, so the method of each is checked rather than the list
    // being empty.
    for (const auto &n : during_call) {
      EXPECT_NE(n.method, "notifications/progress")
          << n.params.value_or(Json()).dump();
    }

    // With a progress token in the request's meta, each step's progress reaches
    // a subscriber.
    auto subscribed = co_await e.client->subscribe();
    // Written as a raw tools/call request so that the test can put its own token into _meta.
    Json params{{"_meta", {{"progressToken", "zelvo-progress-1"}}},
                {"name", "trigger-long-running-operation"},
                {"arguments", {{"duration", 1}, {"steps", 3}}}};
    auto answered = co_await e.client->send_request_with_timeout(
        "tools/call", params, kSession, CancellationToken(), std::nullopt,
        std::string("call-progress"));
    EXPECT_TRUE(answered.has_value())
        << (answered ? "" : answered.error().display());
    std::vector<zelvo_mcp::ServerNotification> progress;
    // The answer does not prove that the subscriber has received everything, so this polls for up
    // to 5 seconds. Three is one notification for each of the three steps.
    auto heard = co_await eventually(
        [&] { return drain_into(subscribed, progress) >= 3; }, 5s);
    EXPECT_TRUE(heard);
    std::vector<double> steps;
    for (const auto &notification : progress) {
      // The subscriber also hears other kinds of notification, which are passed over here.
      if (notification.method != "notifications/progress" ||
          !notification.params)
        continue;
      EXPECT_EQ((*notification.params)["progressToken"], "zelvo-progress-1");
      // The total equals the number of steps asked for, and the progress counts up to it.
      EXPECT_EQ((*notification.params)["total"], 3);
      steps.push_back((*notification.params)["progress"].get<double>());
    }
    // Checks the order of arrival too, since the values were collected as they came.
    EXPECT_THAT(steps, ::testing::ElementsAre(1.0, 2.0, 3.0));
  });
}

TEST(EverythingServerClient, LogMessagesReachSubscribers) {
  with_everything([](Executor, Everything &e) -> awaitable<void> {
    // Subscribing comes before the toggle, so a message sent at once is heard as well.
    auto subscribed = co_await e.client->subscribe();
    auto toggled = co_await e.client->call_tool(
        call_context("call-log"), "toggle-simulated-logging", Json::object(),
        CancellationToken());
    EXPECT_TRUE(toggled.has_value())
        << (toggled ? "" : toggled.error().display());
    if (toggled) {
      EXPECT_THAT(joined_texts(*toggled),
                  ::testing::HasSubstr("Started simulated"));
    }
    std::vector<zelvo_mcp::ServerNotification> notifications;
    // The server sends its log messages in its own time after the tool has answered, so the wait
    // is up to 8 seconds.
    auto heard = co_await eventually(
        [&] { return drain_into(subscribed, notifications) >= 1; }, 8s);
    EXPECT_TRUE(heard);
    EXPECT_FALSE(notifications.empty());
    if (notifications.empty())
      co_return;
    EXPECT_EQ(notifications[0].method, "notifications/message");
    EXPECT_TRUE(notifications[0].params.has_value());
    if (!notifications[0].params)
      co_return;
    // The protocol allows any JSON value as data; get throws if it is not a string.
    EXPECT_THAT((*notifications[0].params)["data"].get<std::string>(),
                ::testing::HasSubstr("message"));
    EXPECT_TRUE((*notifications[0].params).contains("level"));
  });
}

// --- the server's own requests
// ------------------------------------------------------------------

TEST(EverythingServerClient, SamplingIsNotOfferedSoTheSamplingToolIsNotListed) {
  with_everything([](Executor, Everything &e) -> awaitable<void> {
    // at(0) throws if nothing was sent. On a const Json, operator[] requires the key to exist, so
    // this also depends on the request carrying params and capabilities.
    const auto initialize = Json::parse(e.server.tap->sent.at(0));
    EXPECT_FALSE(initialize["params"]["capabilities"].contains("sampling"));
    auto tools = co_await all_tools(*e.client);
    EXPECT_THAT(names_of(tools), ::testing::Not(::testing::Contains(
                                     "trigger-sampling-request")));
    // Guards the check above: an empty list, such as all_tools returns after an error, would also
    // lack the sampling tool.
    EXPECT_THAT(names_of(tools),
                ::testing::Contains("trigger-elicitation-request"));
  });
}

TEST(EverythingServerClient, ElicitationsAreAnsweredThroughThePort) {
  using zelvo_provider_types::ElicitationAction;
  struct Case {
    zelvo_mcp::ElicitationAnswer answer;
    // Each of these must occur somewhere in the joined texts; their order is not checked.
    std::vector<std::string> expected;
  };
  // Accepting carries the user's values, which the server then repeats in its result. Declining
  // carries no content.
  const std::vector<Case> cases = {
      {{ElicitationAction::Accept,
        Json{{"name", "Norrick Pell"}, {"check", true}}},
       {"User provided the requested information", "- Name: Norrick Pell",
        "- Agreed to terms: true"}},
      {{ElicitationAction::Decline, std::nullopt},
       {"User declined to provide the requested information"}},
  };
  for (const auto &c : cases) {
    // A new port for each case, shared with the client, so that the questions can still be read
    // after the client is gone.
    auto port = std::make_shared<FakeElicitationPort>();
    // Queued before the call, because the server asks while the tool is running and the answer
    // must be there by then.
    port->outcomes.push_back(c.answer);
    auto options = client_options();
    options.action_required = port;
    with_everything(options, [&](Executor, Everything &e) -> awaitable<void> {
      auto result = co_await e.client->call_tool(
          call_context("call-elicit"), "trigger-elicitation-request",
          Json::object(), CancellationToken());
      EXPECT_TRUE(result.has_value())
          << (result ? "" : result.error().display());
      if (!result)
        co_return;
      EXPECT_NE(result->is_error, std::optional<bool>(true))
          << joined_texts(*result);
      for (const auto &text : c.expected)
        EXPECT_THAT(joined_texts(*result), ::testing::HasSubstr(text));
    });
    // Looked at only after with_everything has returned, when no further question can be added by
    // the call.
    EXPECT_EQ(port->questions.size(), 1u);
    if (port->questions.empty())
      continue;
    // Both ids come from call_context, so this shows that the client ties the server's question to
    // the call that was running.
    EXPECT_EQ(port->questions[0].session_id, kSession);
    EXPECT_EQ(port->questions[0].tool_call_request_id, "call-elicit");
    EXPECT_EQ(port->questions[0].message,
              "Please provide inputs for the following fields:");
    // The form asks for more than the name, but only the name is required.
    EXPECT_EQ(port->questions[0].requested_schema["required"],
              Json::array({"name"}));
  }
}

// --- cancellation and the end of the server
// -----------------------------------------------------

awaitable<void> cancel_after(CancellationToken token,
                             std::chrono::milliseconds delay) {
  // The timer uses the executor this coroutine runs on, so the wait does not block the call that
  // is to be cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  // The token is a copy kept in this coroutine's frame, which matters because the coroutine is
  // detached. The test relies on the copy cancelling the same call as the original.
  token.cancel();
}

TEST(EverythingServerClient,
     CancellingALongCallReturnsPromptlyAndTellsTheServer) {
  with_everything([](Executor ex, Everything &e) -> awaitable<void> {
    CancellationToken cancel;
    // Spawned before the call is awaited, so that the 300 ms run while the call is in progress.
    asio::co_spawn(ex, cancel_after(cancel, 300ms), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    // The operation would take 30 seconds, and the client's own timeout is 15, so neither can
    // explain a return within the 5 seconds allowed below.
    Json arguments{{"duration", 30}, {"steps", 3}};
    auto result = co_await e.client->call_tool(call_context("call-cancel"),
                                               "trigger-long-running-operation",
                                               arguments, cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.has_value());
    if (!result) {
      // The kind tells the cancellation apart from a timeout or an error of the server.
      EXPECT_EQ(result.error().kind(), McpRequestErrorKind::Cancelled)
          << result.error().display();
    }
    EXPECT_LT(took, 5s);

    // The call's id, and a cancellation notice naming it.
    std::optional<Json> call_id;
    std::optional<Json> cancelled_id;
    // This scan has to come before the echo call further down: it keeps the id of the last
    // tools/call, and echo's would replace the cancelled one.
    for (const auto &text : e.server.tap->sent) {
      const auto message = Json::parse(text);
      // The empty default covers messages without a method, such as answers to the server's own
      // requests.
      if (message.value("method", "") == "tools/call")
        call_id = message["id"];
      if (message.value("method", "") == "notifications/cancelled")
        cancelled_id = message["params"]["requestId"];
    }
    EXPECT_TRUE(call_id && cancelled_id);
    if (call_id && cancelled_id) {
      // Compared as JSON values, so the type has to match as well: the number 3 is not equal to
      // the string "3".
      EXPECT_EQ(*cancelled_id, *call_id);
    }

    // Shows that cancelling ended only that one call and that the connection is still usable.
    Json after{{"message", "after"}};
    auto echoed = co_await e.client->call_tool(
        call_context("call-after-cancel"), "echo", after, CancellationToken());
    EXPECT_TRUE(echoed.has_value()) << (echoed ? "" : echoed.error().display());
    if (echoed) {
      EXPECT_THAT(texts_of(echoed->content),
                  ::testing::ElementsAre("Echo: after"));
    }
  });
}

// A negative pid addresses the whole group, and signal 0 only asks whether it exists. Only ESRCH
// means that no member is left; EPERM, for example, would mean that there still is one. The group
// must be a real id, as 0 would ask about the test's own group.
bool group_gone(pid_t group) {
  return ::kill(-group, 0) != 0 && errno == ESRCH;
}

TEST(EverythingServerClient, TheServerGoesWithItsGroupOnceTheClientIsReleased) {
  // Declared outside the coroutine, so both can be checked after run_io has returned. The group
  // stays 0 if the server or the handshake failed.
  pid_t group = 0;
  bool gone = false;
  zelvo_testing::run_io(
      [&](Executor ex) -> awaitable<void> {
        auto everything = co_await connect_everything(ex, client_options());
        if (!everything.client)
          co_return;
        group = everything.server.process_group;
        Json bye{{"message", "bye"}};
        auto echoed = co_await everything.client->call_tool(
            call_context("call-echo"), "echo", bye, CancellationToken());
        EXPECT_TRUE(echoed.has_value());
        // Without this check, a group that had vanished earlier or never existed would pass as
        // ended by the release.
        EXPECT_FALSE(group_gone(group));
        // Drops the test's only reference to the client, which is what has to end the server.
        everything.client.reset();
        // Awaiting here, instead of blocking, lets work left on the executor by the release go on
        // while the group is polled for up to 10 seconds.
        gone = co_await eventually([&] { return group_gone(group); }, 10s);
      },
      zelvo_testing::LeftRunning::Allowed);
  EXPECT_NE(group, 0);
  EXPECT_TRUE(gone) << "process group " << group << " still there";
}

} // namespace
