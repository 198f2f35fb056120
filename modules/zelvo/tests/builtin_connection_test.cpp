/*
 * Exercises the registry of in-process extension servers and connect_builtin, which looks a name
 * up there and returns a connected client or an error. Tests register spawn callbacks under a key,
 * then run the connect coroutine to its end with run_async and inspect the client or the error
 * text. Registrations outlast the call that made them, so the tests use distinct keys. When a
 * container id is given, a found name leads to a docker command instead of the in-process server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/core/handshake_connect.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo-jsonrpc/connection.hpp"
#include "zelvo/agents/extension/builtin_connection.hpp"
#include "zelvo/agents/extension/builtin_extension_registry.hpp"

using namespace zelvo::agents::extension;
using boost::asio::awaitable;
using zelvo::agents::test_support::handshake_connect;
using zelvo::agents::test_support::HandshakeClient;
using zelvo::agents::test_support::handshake_builtin_server;

namespace {

ConnectionSettings settings() {
  ConnectionSettings s;
  s.client_name = "zelvo-test";
  s.start_cell = make_start_cell();
  return s;
}

// The strings are taken by value so that they live in the coroutine frame; references could dangle
// by the time the coroutine runs.
awaitable<std::expected<ConnectedClient, ExtensionError>> connect(std::string name, std::optional<std::string> container) {
  McpConnect handshake = handshake_connect();
  auto connecting = connect_builtin(settings(), std::move(name), std::move(container), std::move(handshake));
  auto connected = co_await std::move(connecting);
  co_return connected;
}

// Success yields the word "connected", so a test that expects an error fails on a readable
// mismatch and error() is not called on a result that holds a value.
std::string failure_of(std::string name, std::optional<std::string> container) {
  auto connected = zelvo_testing::run_async(connect(std::move(name), std::move(container)));
  return connected ? "connected" : connected.error().display();
}

}  // namespace

TEST(BuiltinExtensionRegistry, RegisteringAgainReplacesWithoutAddingNames) {
  std::atomic<int> which{0};
  // Each spawn stores its own number in `which`, so calling a looked-up spawn shows which
  // registration it came from. n is captured by value because it ends when marking returns.
  auto marking = [&](int n) -> BuiltinServerSpawn { return [&which, n](auto, auto) { which = n; }; };
  register_builtin_extensions({{"zelvo_reg_a", marking(1)}, {"zelvo_reg_b", marking(2)}});
  // Counted after both names are in, and not compared with 2, because the registry may already
  // hold other names.
  const auto count = builtin_extension_names().size();
  register_builtin_extensions({{"zelvo_reg_a", marking(3)}});
  EXPECT_EQ(builtin_extension_names().size(), count);
  EXPECT_THAT(builtin_extension_names(), ::testing::IsSupersetOf({"zelvo_reg_a", "zelvo_reg_b"}));
  auto a = get_builtin_extension("zelvo_reg_a");
  ASSERT_TRUE(a);
  (*a)({}, nullptr);
  // The value 3 comes from the second registration; 1 would mean that the first spawn was still in
  // place.
  EXPECT_EQ(which, 3);
  EXPECT_FALSE(get_builtin_extension("ZELVO_REG_A")) << "names are compared with case";
  EXPECT_FALSE(get_builtin_extension("zelvo_reg_none"));
}

TEST(ConnectBuiltin, FindsTheServerByKeyAndConnectsInProcess) {
  // White space goes, other characters become "_", letters are lower-cased.
  for (const char* name : {"Zelvo Echo.Server", "zelvoecho_server", "ZELVO ECHO_SERVER"}) {
    // Each pass needs its own token and registration: with a shared token, the cancellation from
    // the first pass could satisfy the check in the later ones.
    zelvo_common::CancellationToken ended;
    register_builtin_extensions(
        {{"zelvoecho_server", handshake_builtin_server(zelvo_jsonrpc::Json{{"serverInfo", {{"name", "in-process"}}}}, ended)}});
    // The name is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures stay in the closure object.
    zelvo_testing::run_async([](std::string n) -> awaitable<void> {
      auto connected = co_await connect(n, std::nullopt);
      EXPECT_TRUE(connected) << n << ": " << (connected ? "" : connected.error().display());
      // ASSERT_TRUE would expand to a plain return, which a coroutine does not allow, hence
      // EXPECT_TRUE followed by co_return.
      if (!connected) co_return;
      auto& client = dynamic_cast<HandshakeClient&>(**connected);
      EXPECT_EQ(client.initialize_result()["serverInfo"]["name"], "in-process");
    }(name));
    // The client went at the end of the run; the server's connection ended with it.
    EXPECT_TRUE(ended.is_cancelled()) << name;
  }
}

TEST(ConnectBuiltin, UnknownNameIsAConfigErrorEvenWithAContainer) {
  // The message quotes the name as the caller wrote it, not the lower-cased key without the space.
  EXPECT_EQ(failure_of("Nope Server", std::nullopt), "invalid config: Unknown extension: Nope Server");
  // A container id does not skip the registry lookup, so the error is the same.
  EXPECT_EQ(failure_of("Nope Server", std::string("c0ffee")), "invalid config: Unknown extension: Nope Server");
}

TEST(ConnectBuiltin, FailedHandshakeInProcessIsAnInitializeErrorAndTheServerEnds) {
  zelvo_common::CancellationToken ended;
  // Passing nullopt instead of a result makes the server refuse the handshake.
  register_builtin_extensions({{"zelvorefusing", handshake_builtin_server(std::nullopt, ended)}});
  EXPECT_EQ(failure_of("zelvo refusing", std::nullopt),
            "failed to initialize MCP client: peer error -32603: refused initialize");
  EXPECT_TRUE(ended.is_cancelled());
}

TEST(ConnectBuiltin, InAContainerRunsTheProgramsMcpCommandThroughDocker) {
  zelvo_testing::TempDir dir;
  zelvo_common::CancellationToken unused;
  // The entry is needed for the lookup to succeed; its token goes unchecked because the docker
  // path takes the place of this server.
  register_builtin_extensions({{"zelvoboxed", handshake_builtin_server(zelvo_jsonrpc::Json::object(), unused)}});
  // A stand-in for docker on the search path: records its arguments and answers the handshake.
  auto docker = dir.write("bin/docker", "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + (dir.path() / "args").string() +
                                            "\nread -r line\n"
                                            R"(echo '{"jsonrpc":"2.0","id":0,"result":{"serverInfo":{"name":"boxed"}}}')"
                                            "\nwhile read -r line; do :; done\n");
  ::chmod(docker.c_str(), 0755);
  // The variable holds a JSON array of directories, here just the one with the script.
  platform::ScopedEnv search("ZELVO_SEARCH_PATHS", "[\"" + (dir.path() / "bin").string() + "\"]");
  zelvo_testing::run_async([]() -> awaitable<void> {
    auto connected = co_await connect("Zelvo Boxed", std::string("c0ffee"));
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().display());
    if (connected) {
      EXPECT_EQ(dynamic_cast<HandshakeClient&>(**connected).initialize_result()["serverInfo"]["name"], "boxed");
    }
  }());
  // The script prints one argument per line, so this checks their order too, and that "Zelvo
  // Boxed" arrives as the key zelvoboxed.
  EXPECT_EQ(zelvo_testing::read_file(dir.path() / "args"), "exec\n-i\nc0ffee\nzelvo\nmcp\nzelvoboxed\n");
}
