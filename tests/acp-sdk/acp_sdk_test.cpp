// `zelvo acp` driven by the Agent Client Protocol client from npm over standard input and output:
// what the client reads of every answer, the errors among them, must be what the protocol and
// the agent's own contract say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/acp_sdk.hpp"
#include "testing/async_run.hpp"
#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_list_page.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo_testing {
namespace {

using Json = nlohmann::ordered_json;
namespace session = zelvo::session;

// Gives each test its own settings root, which the agent finds through ZELVO_PATH_ROOT. The store
// opened here works on the data folder under the same root, so a test can seed sessions before the
// client runs and look at what the agent left behind afterwards.
class AcpSdkTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    ::setenv("ZELVO_PATH_ROOT", root_.c_str(), 1);
    // The path has to be the one the agent derives from the root; with another folder, seeded
    // sessions would not be listed and the checks after a run would look at the wrong data.
    store_ = std::make_shared<session::SessionStore>(root_ / "data");
  }
  void TearDown() override { ::unsetenv("ZELVO_PATH_ROOT"); }

  // A stored session with one user message; the newest one is made last.
  std::string add_session(const std::string& name, session::SessionType type = session::SessionType::User) {
    // The working directory is only a stored string here and need not exist; the listing test
    // later filters on it.
    auto created = run_async(session::create_session(*store_, "/work/project", name, type, zelvo::config::ZelvoMode::Auto));
    EXPECT_TRUE(created.has_value());
    // EXPECT_TRUE records a failure but does not leave the function, so this guard keeps
    // created->id from being read without a value. The caller then gets an empty id.
    if (!created) return {};
    auto message = zelvo_provider_types::with_text(zelvo_provider_types::new_user_message(), "hello " + name);
    EXPECT_TRUE(run_async(session::add_message(*store_, created->id, std::move(message))).has_value());
    return created->id;
  }

  // Runs the steps through the client and gives one JSON value per printed line.
  std::vector<Json> run_steps(const Json& steps) {
    // One fixed file name is enough because a run finishes before the next one rewrites it.
    auto file = dir_.path() / "steps.json";
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the client opens it.
    std::ofstream(file) << steps.dump();
    Ran ran = run_program({acp_sdk::kNode, acp_sdk::kClientScript, acp_sdk::kInstallDir, ZELVO_BIN, file.string()});
    EXPECT_EQ(ran.exit_code, 0) << ran.out;
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < ran.out.size()) {
      // Splits the output at newlines and skips empty lines; a last line without a newline still
      // counts. For "a\n\nb" the pieces are [0,1), the empty [2,2), which is skipped, and [3,4),
      // after which start is 5 and the loop ends.
      auto end = ran.out.find('\n', start);
      if (end == std::string::npos) end = ran.out.size();
      // parse throws on text that is not JSON, so stray output from the client fails the test
      // instead of being passed over.
      if (end > start) lines.push_back(Json::parse(ran.out.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  // Declared first and so destroyed last: the directory object outlives the store that works
  // inside it.
  TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<session::SessionStore> store_;
};

Json request(std::string method, Json params) { return Json{{"method", std::move(method)}, {"params", std::move(params)}}; }

// Builds the whole line expected for a refused request. ordered_json keeps members in insertion
// order and also compares them in that order, so code, message and data must be added in the order
// in which the client prints them.
Json error_line(const std::string& method, int code, const std::string& message, Json data = nullptr) {
  Json error{{"code", code}, {"message", message}};
  // Without data the member is left out altogether; a null member would make the comparison with
  // an answer that has none fail.
  if (!data.is_null()) error["data"] = std::move(data);
  return Json{{"method", method}, {"error", std::move(error)}};
}

TEST_F(AcpSdkTest, InitializeAuthenticateAndTheErrorPathsOfAConnection) {
  // Ties the expectations to one client version, so that a different installed client shows up as
  // a failure of its own.
  EXPECT_STREQ(acp_sdk::kVersion, "2.4.0");
  // Step i is answered on line i, and the checks below use these positions as fixed indexes. A
  // step inserted in the middle shifts them all, the `errors` table included.
  Json steps = Json::array({
      request("initialize", {{"protocolVersion", 2},
                             {"clientCapabilities", {{"_meta", {{"zelvo", {{"customNotifications", "yes"}}}}}}},
                             {"clientInfo", {{"name", "check"}, {"version", "1"}}}}),
      request("authenticate", {{"methodId", "never-advertised"}}),
      request("logout", Json::object()),
      request("session/resume", {{"sessionId", "s"}, {"cwd", "/w"}}),
      request("Initialize", Json::object()),
      request("session/new ", {{"cwd", "/w"}}),
      request("session/cancel", {{"sessionId", "s"}}),
      request("session/prompt", {{"prompt", Json::array()}}),
      request("_zelvo/unstable/session/retry", {{"sessionId", "s"}}),
      request("_zelvo/unstable/session/info", {{"sessionId", "s"}}),
      Json{{"method", "session/cancel"}, {"params", {{"sessionId", "never-opened"}}}, {"notify", true}},
      Json{{"method", "_zelvo/unstable/anything"}, {"params", Json::object()}, {"notify", true}},
      request("initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}),
  });
  auto lines = run_steps(steps);
  // One line for each step and a final one with the exit code. This is an ASSERT because the code
  // below indexes into the lines.
  ASSERT_EQ(lines.size(), steps.size() + 1);

  const Json& init = lines[0]["result"];
  EXPECT_EQ(init["protocolVersion"], 1);  // whatever the client asked for
  EXPECT_EQ(init["agentInfo"], (Json{{"name", "zelvo"}, {"version", "1.34.0"}}));
  EXPECT_EQ(init["authMethods"], Json::parse(R"([{"id":"zelvo-provider","name":"Configure Provider",
      "description":"Run `zelvo configure` to set up your AI provider and API key"}])"));
  // The object is compared whole, so a capability that is added, dropped or moved fails here as
  // well as a changed value.
  EXPECT_EQ(init["agentCapabilities"], Json::parse(R"({"loadSession":true,
      "promptCapabilities":{"image":true,"audio":false,"embeddedContext":true},
      "mcpCapabilities":{"http":true,"sse":false},
      "sessionCapabilities":{"list":{},"delete":{},"close":{}},"auth":{},
      "_meta":{"zelvo":{"recipeParameterScopes":{},"localInference":{}}}})"));
  // The method id sent is not among the advertised authMethods, and the answer is still an empty
  // result.
  EXPECT_EQ(lines[1], (Json{{"method", "authenticate"}, {"result", Json::object()}}));

  // Rows 4 and 5 show that method names are matched exactly: a capital letter or a trailing space
  // makes the method unknown. Rows 7 and 8 show that a known method with a missing field is
  // answered with -32602 instead, with the received params echoed under `json`. Row 8 also fixes
  // the spelling: the retry method wants `session_id`, and `sessionId` does not count.
  const std::vector<std::pair<std::size_t, Json>> errors = {
      {2, error_line("logout", -32601, "Method not found")},
      {3, error_line("session/resume", -32601, "Method not found")},
      {4, error_line("Initialize", -32601, "Method not found")},
      {5, error_line("session/new ", -32601, "Method not found")},
      // A cancel with an id is a request, which no standard method takes.
      {6, error_line("session/cancel", -32601, "Method not found")},
      {7, error_line("session/prompt", -32602, "Invalid params",
                     {{"error", "missing field `sessionId`"}, {"json", {{"prompt", Json::array()}}},
                      {"phase", "deserialization"}})},
      {8, error_line("_zelvo/unstable/session/retry", -32602, "Invalid params",
                     {{"error", "missing field `session_id`"}, {"json", {{"sessionId", "s"}}},
                      {"phase", "deserialization"}})},
      {9, error_line("_zelvo/unstable/session/info", -32601, "Method not found")},
  };
  for (const auto& [index, expected] : errors) EXPECT_EQ(lines[index], expected) << index;
  // The same method as row 6, now sent as a notification: it has no id, so there is no answer and
  // the client only notes that it was sent.
  EXPECT_EQ(lines[10], (Json{{"method", "session/cancel"}, {"notified", true}}));
  EXPECT_EQ(lines[11]["notified"], true);
  EXPECT_EQ(lines[12]["result"], init);  // a second initialize is answered the same way
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));
}

TEST_F(AcpSdkTest, ListsStoredSessionsPageByPageAndDeletesAndClosesThem) {
  std::vector<std::string> ids;
  // The ids are kept in creation order, so ids[n] belongs to the session titled "s" plus n; later
  // checks rely on that.
  for (int i = 0; i < 120; ++i) ids.push_back(add_session("s" + std::to_string(i)));
  // The id is deliberately not kept: the comparison of the listing with `ids` then also proves
  // that this session is left out.
  add_session("hidden", session::SessionType::Hidden);
  std::string first = ids.front();

  // The `pages` step makes the client follow the cursors itself and print an array of pages in
  // place of a single result. The first delete and the second use the same id, so their order
  // matters.
  Json steps = Json::array({
      request("initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}}),
      Json{{"method", "session/list"}, {"params", Json::object()}, {"pages", true}},
      request("session/list", {{"cwd", "/work/project"}, {"_meta", {{"query", "s119"}}}}),
      request("session/list", {{"cwd", "relative/dir"}}),
      request("session/list", {{"_meta", {{"types", {"hidden"}}}}}),
      request("session/list", {{"_meta", {{"types", {"nonsense"}}}}}),
      request("session/list", {{"_meta", {{"query", 7}}}}),
      request("session/list", {{"cursor", "not a cursor"}}),
      request("session/delete", {{"sessionId", first}}),
      request("session/delete", {{"sessionId", first}}),
      request("session/close", {{"sessionId", ids[1]}}),
      request("session/close", {{"sessionId", "held-by-nobody"}}),
      request("session/list", {{"cwd", "/nowhere"}}),
  });
  auto lines = run_steps(steps);
  ASSERT_EQ(lines.size(), steps.size() + 1);

  const Json& pages = lines[1]["pages"];
  // 120 visible sessions at 50 a page give 50, 50 and 20.
  ASSERT_EQ(pages.size(), 3u) << lines[1].dump();
  EXPECT_EQ(pages[0].size(), 50u);
  EXPECT_EQ(pages[1].size(), 50u);
  EXPECT_EQ(pages[2].size(), 20u);
  // Every user session once, the hidden one left out, newest message first and then by id.
  std::vector<std::string> listed;
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& page : pages) {
    for (const auto& entry : page) {
      listed.push_back(entry["sessionId"]);
      order.emplace_back(entry["_meta"]["lastMessageAt"], entry["sessionId"]);
    }
  }
  // Requires each id exactly once, so a session repeated or skipped at a page boundary fails.
  EXPECT_THAT(listed, testing::UnorderedElementsAreArray(ids));
  // Walking the list backwards must give ascending (time, id) pairs, which means the list itself
  // is descending in both. For example (T2,b), (T2,a), (T1,c) passes, while (T2,a), (T2,b) does
  // not.
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << lines[1].dump();
  const Json& entry = pages[0][0];
  EXPECT_EQ(entry["cwd"], "/work/project");
  // Messages stored at the same recorded time are ordered by id, so the top entry need not be
  // s119. The expected title is therefore worked out from the position of the listed id: ids[119]
  // gives "s119".
  EXPECT_EQ(entry["title"], "s" + std::to_string(std::find(ids.begin(), ids.end(), listed[0]) - ids.begin()));
  EXPECT_TRUE(entry["updatedAt"].get<std::string>().ends_with("+00:00")) << entry.dump();
  EXPECT_EQ(entry["_meta"]["messageCount"], 1);
  EXPECT_EQ(entry["_meta"]["sessionType"], "user");
  EXPECT_EQ(entry["_meta"]["hasRecipe"], false);

  // Titles run from s0 to s119, so the query can match only the last one.
  const Json& found = lines[2]["result"]["sessions"];
  ASSERT_EQ(found.size(), 1u) << lines[2].dump();
  EXPECT_EQ(found[0]["sessionId"], ids.back());
  EXPECT_FALSE(lines[2]["result"].contains("nextCursor"));

  // These refusals carry a plain string as data, unlike the object given for a missing field. Rows
  // 4 and 5 differ on purpose: `hidden` is a known type that may not be listed, while `nonsense`
  // is no session type at all.
  const std::vector<std::pair<std::size_t, Json>> refused = {
      {3, error_line("session/list", -32602, "Invalid params", "cwd must be an absolute path")},
      {4, error_line("session/list", -32602, "Invalid params", "types may only include user, scheduled, or acp")},
      {5, error_line("session/list", -32602, "Invalid params", "types must be an array of session type strings")},
      {6, error_line("session/list", -32602, "Invalid params", "query must be a string")},
      {7, error_line("session/list", -32602, "Invalid params", "malformed session list cursor")},
  };
  for (const auto& [index, expected] : refused) EXPECT_EQ(lines[index], expected) << index;

  EXPECT_EQ(lines[8], (Json{{"method", "session/delete"}, {"result", Json::object()}}));
  // The second delete of the same id finds nothing to remove and is an error, whereas closing an
  // id that nobody holds succeeds just like closing a stored one.
  EXPECT_EQ(lines[9]["error"]["code"], -32603);
  EXPECT_EQ(lines[9]["error"]["message"], "Internal error");
  EXPECT_EQ(lines[10], (Json{{"method", "session/close"}, {"result", Json::object()}}));
  EXPECT_EQ(lines[11], (Json{{"method", "session/close"}, {"result", Json::object()}}));
  // No match gives an empty array, not a missing member.
  EXPECT_EQ(lines[12]["result"]["sessions"], Json::array());
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));

  // The deleted session is gone from the store; the closed one stays.
  auto remaining = run_async(session::get_session(*store_, first, false));
  EXPECT_FALSE(remaining.has_value());
  auto closed = run_async(session::get_session(*store_, ids[1], false));
  EXPECT_TRUE(closed.has_value());
}

TEST_F(AcpSdkTest, ANewSessionIsCheckedBeforeItIsStoredAndRemovedWhenItsSetupFails) {
  auto project = dir_.path() / "project";
  std::filesystem::create_directories(project);
  Json seventeen = Json::object();
  // The keys must differ, or the object would hold fewer entries; 17 is one more than the limit of
  // 16.
  for (int i = 0; i < 17; ++i) seventeen["k" + std::to_string(i)] = "v";
  struct Case {
    Json params;
    Json error;
  };
  // Each row breaks one rule and is valid otherwise, so the message names the rule under test. The
  // second path is absolute but does not exist, which separates that check from the first one.
  const std::vector<Case> cases = {
      {{{"cwd", "relative/dir"}, {"mcpServers", Json::array()}}, "cwd must be an absolute path"},
      {{{"cwd", (dir_.path() / "missing").string()}, {"mcpServers", Json::array()}}, "invalid directory path"},
      {{{"cwd", project.string()}, {"mcpServers", Json::array()}, {"_meta", {{"client", 3}}}}, "client must be a string"},
      {{{"cwd", project.string()}, {"mcpServers", Json::array()}, {"_meta", {{"hidden", "yes"}}}},
       "hidden must be a boolean"},
      {{{"cwd", project.string()}, {"mcpServers", Json::array()}, {"_meta", {{"tags", seventeen}}}},
       "tags may have at most 16 entries"},
  };
  Json steps = Json::array({request("initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})});
  for (const auto& c : cases) steps.push_back(request("session/new", c.params));
  // This request passes the checks above and gets as far as the setup; a title of blanks is not
  // refused.
  steps.push_back(request("session/new", {{"cwd", project.string()}, {"mcpServers", Json::array()},
                                          {"_meta", {{"client", "desktop"}, {"sessionTitle", "  "}}}}));
  auto lines = run_steps(steps);
  ASSERT_EQ(lines.size(), steps.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i + 1], error_line("session/new", -32602, "Invalid params", cases[i].error)) << i;
  }
  // The session was stored, but no provider is configured in this settings root: its setup fails
  // and the row is removed again.
  EXPECT_EQ(lines[cases.size() + 1],
            error_line("session/new", -32603, "Internal error",
                       "Failed to resolve provider and model: Configuration value not found: ZELVO_PROVIDER"));
  session::SessionPageRequest every;
  every.limit = 10;
  // Hidden sessions are asked for too, so a leftover row of that type could not escape the check.
  // An empty page also proves that the refused requests before stored nothing.
  every.session_types = std::vector<session::SessionType>(
      {session::SessionType::User, session::SessionType::Acp, session::SessionType::Hidden});
  auto page = run_async(session::list_sessions_page(*store_, every));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->sessions.empty());
}

TEST_F(AcpSdkTest, AMessageOverTheSizeLimitIsDroppedAndTheNextOneIsServed) {
  // Writes one line of 17 million characters and then a small valid request to the agent's
  // standard input. The npm client is bypassed to control the raw bytes. With `sh -c`, the
  // argument after the script becomes $0, which is how the agent's path gets in without quoting.
  std::string script =
      "{ head -c 17000000 /dev/zero | tr '\\0' x; echo; "
      "echo '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"authenticate\",\"params\":{\"methodId\":\"x\"}}'; } | \"$0\" acp";
  Ran ran = run_program({"/bin/sh", "-c", script, ZELVO_BIN});
  // The status of a pipeline is that of its last command, so this is the agent's own exit code
  // once its input has ended.
  EXPECT_EQ(ran.exit_code, 0);
  // The whole output is compared: the oversized line gets no answer at all, not even an error, and
  // the request after it is answered without an initialize before it.
  EXPECT_EQ(ran.out, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
}

}  // namespace
}  // namespace zelvo_testing
