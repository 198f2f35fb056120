// Whole sessions through the Agent Client Protocol client from npm, over `zelvo acp` and over the
// WebSocket of `zelvo serve`: the model is a scripted OpenAI-compatible service on loopback and
// the tools are the real filesystem server. A prompt's reply streams back as updates, tool calls
// ask permission, a cancel ends the turn, and a later connection loads and forks the stored
// session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/acp_sdk.hpp"
#include "testing/async_run.hpp"
#include "testing/mcp_test_servers.hpp"
#include "testing/model_service_double.hpp"
#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo_testing {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace session = zelvo::session;
namespace servers = zelvo_testing::mcp_servers;

// A file that cannot be opened gives an empty string, not an error; processes_naming depends on
// that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json request(std::string method, Json params) { return Json{{"method", std::move(method)}, {"params", std::move(params)}}; }

// Builds a prompt step for the session saved as `s`; the client puts the real id in place of `$s`.
// The members of `extra` go beside method and params as instructions to the client, such as how to
// answer a permission question or when to cancel, and are not part of the request.
Json prompt(const std::string& text, Json extra = Json::object()) {
  Json step = request("session/prompt", {{"sessionId", "$s"}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}});
  step["collect"] = true;
  // Written last, so an extra member can also replace `collect`.
  for (auto& [key, value] : extra.items()) step[key] = value;
  return step;
}

// The updates of kind `kind` among a step's notifications.
std::vector<Json> updates_of(const Json& line, const std::string& kind) {
  std::vector<Json> out;
  // A line without notifications gives an empty list here, so callers need not check for the
  // member.
  for (const auto& n : line.value("notifications", Json::array())) {
    // The method is tested first because other notifications need not have an `update` in their
    // params.
    if (n["method"] == "session/update" && n["params"]["update"]["sessionUpdate"] == kind) out.push_back(n["params"]["update"]);
  }
  return out;
}

// Joins the text pieces in order of arrival, so a test can compare the full reply without
// depending on how it was cut: "The note says: " and "first line" give one string. Content that is
// not text is skipped.
std::string chunk_text(const Json& line, const std::string& kind) {
  std::string text;
  for (const auto& update : updates_of(line, kind)) {
    if (update["content"]["type"] == "text") text += update["content"]["text"].get<std::string>();
  }
  return text;
}

// Sets up a whole agent environment for each test: settings, a work folder and a scripted model
// service. A test first queues the model's replies, then runs the client to its end and checks the
// printed lines, and may finally read the stored session. The replies are used in queue order, so
// the queue has to match the requests that the steps will cause.
class AcpTurnTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "notes.txt") << "first line\n";
    fs::create_directories(root_ / "config");
    // Mode `approve` is what makes tool calls ask for permission. The paths are written through
    // Json::dump because a quoted JSON string is also valid YAML, whatever characters the path
    // holds.
    std::ofstream(root_ / "config" / "config.yaml")
        << "ZELVO_MODE: approve\n"
           "extensions:\n"
           "  filesystem:\n"
           "    enabled: true\n"
           "    type: stdio\n"
           "    name: filesystem\n"
           "    description: files of the test folder\n"
           "    cmd: "
        << servers::kNode << "\n    args: [" << Json(servers::kFilesystemEntry).dump() << ", "
        << Json(folder_.string()).dump() << "]\n    timeout: 60\n";
    // Both models are listed because one test switches the session from gpt-4o-mini to gpt-4o.
    service_.route("GET", "/v1/models", json_reply(200, models_list({"gpt-4o-mini", "gpt-4o"})));
    // HOME points into the temporary root as well, which keeps the settings of the person running
    // the tests out, and OPENAI_HOST sends model requests to the local double.
    const std::vector<std::pair<const char*, std::string>> env = {
        {"ZELVO_PATH_ROOT", root_.string()},
        {"HOME", root_.string()},
        {"ZELVO_DISABLE_KEYRING", "1"},
        {"ZELVO_PROVIDER", "openai"},
        {"ZELVO_MODEL", "gpt-4o-mini"},
        {"ZELVO_PROVIDER_SKIP_BACKOFF", "1"},
        {"ZELVO_DISABLE_SESSION_NAMING", "true"},
        {"OPENAI_API_KEY", "test-key"},
        {"OPENAI_HOST", service_.base_url()},
        {"ZELVO_SERVER__SECRET_KEY", "acp-turn-secret"},
    };
    for (const auto& [name, value] : env) {
      ::setenv(name, value.c_str(), 1);
      // The names are string literals, so the stored pointers stay valid after `env` is gone.
      set_.push_back(name);
    }
  }
  void TearDown() override {
    for (const char* name : set_) ::unsetenv(name);
  }

  // Runs the steps through the client (over `zelvo serve` when `serve`) and gives one JSON value
  // per printed line.
  std::vector<Json> run_steps(const Json& steps, bool serve = false) {
    auto file = dir_.path() / "steps.json";
    // The temporary stream closes the file at the end of the statement, before the client starts.
    std::ofstream(file) << steps.dump();
    std::vector<std::string> argv = {acp_sdk::kNode, acp_sdk::kClientScript, acp_sdk::kInstallDir, ZELVO_BIN, file.string()};
    // This extra last argument makes the client connect over `zelvo serve` instead of `zelvo acp`.
    if (serve) argv.push_back("serve");
    Ran ran = run_program(argv);
    EXPECT_EQ(ran.exit_code, 0) << ran.out;
    std::vector<Json> lines;
    std::istringstream in(ran.out);
    for (std::string text; std::getline(in, text);) {
      if (!text.empty()) lines.push_back(Json::parse(text));
    }
    return lines;
  }

  // The model's reply that calls one tool of the filesystem server.
  void enqueue_tool_call(const std::string& id, const std::string& tool, const Json& arguments) {
    chat::StreamScript call;
    // Tools are offered to the model under the extension's name, two underscores and the tool's
    // own name. The arguments travel as JSON text inside a string, as in the OpenAI format, hence
    // dump().
    call.tool_calls = {{id, "filesystem__" + tool, arguments.dump()}};
    call.usage = TokenUsage{20, 5};
    service_.enqueue(call.reply());
  }
  // Each element of `text` is sent as a piece of its own; the delay stretches the reply so that a
  // test can act in the middle of it.
  void enqueue_text(std::vector<std::string> text, std::chrono::milliseconds piece_delay = {}) {
    chat::StreamScript answer;
    answer.text = std::move(text);
    answer.usage = TokenUsage{30, 6};
    auto reply = answer.reply();
    reply.piece_delay = piece_delay;
    service_.enqueue(std::move(reply));
  }

  session::Conversation stored_conversation(const std::string& id) {
    // Opens a store of its own on the agent's data folder, so it shows what was written to disk
    // and not what a running agent holds.
    session::SessionStore store(root_ / "data");
    auto stored = run_async(session::get_session(store, id, true));
    EXPECT_TRUE(stored.has_value());
    // After a failed read the caller gets an empty conversation, and the test goes on with the
    // failure already recorded.
    return stored && stored->conversation ? *stored->conversation : session::Conversation{};
  }

  // Must stay ahead of root_ and folder_, whose initialisers call dir_.path().
  TempDir dir_;
  fs::path root_ = dir_.path() / "root";
  // Symbolic links in the temporary path are resolved, so that the folder is spelled the same way
  // in the settings, the session's cwd, the tool arguments and the search through process command
  // lines.
  fs::path folder_ = fs::weakly_canonical(dir_.path()) / "work";
  ModelServiceDouble service_;
  std::vector<const char*> set_;
};

Json initialize() {
  return request("initialize", {{"protocolVersion", 1},
                                {"clientCapabilities", Json::object()},
                                {"clientInfo", {{"name", "acp-turn-check"}, {"version", "1"}}}});
}

// `save` keeps the new session's id under the name `s`, which the `$s` of later prompts refers to,
// so this step must come before them.
Json new_session(const fs::path& cwd) {
  Json step = request("session/new", {{"cwd", cwd.string()}, {"mcpServers", Json::array()}});
  step["save"] = "s";
  step["settle"] = 300;
  step["collect"] = true;
  return step;
}

// Permission questions, their answers, and the session's tools at work.
void expect_permission_question(const Json& line, const std::string& tool_call_id) {
  // A failed ASSERT leaves only this helper; the calling test carries on with its next check.
  ASSERT_TRUE(line.contains("permissions")) << line.dump();
  ASSERT_EQ(line["permissions"].size(), 1u) << line.dump();
  const Json& asked = line["permissions"][0];
  EXPECT_EQ(asked["toolCall"]["toolCallId"], tool_call_id);
  EXPECT_EQ(asked["toolCall"]["status"], "pending");
  std::vector<std::string> options;
  for (const auto& option : asked["options"]) options.push_back(option["optionId"]);
  // The order of the options is checked as well as their names.
  EXPECT_EQ(options, (std::vector<std::string>{"allow_always", "allow_once", "reject_once", "reject_always"}));
}

// Nine replies serve five prompts. Each of the first four prompts takes two, since the model is
// asked again once the tool's result or the refusal is known, and the slow reply belongs to the
// fifth. One model request too many or too few would hand later prompts the wrong reply.
TEST_F(AcpTurnTest, APromptStreamsAsksPermissionCancelsAndTheSessionLoadsAndForksInANewConnection) {
  const auto notes = (folder_ / "notes.txt").string();
  enqueue_tool_call("call_1", "read_text_file", {{"path", notes}});
  enqueue_text({"The note says: ", "first line"});
  enqueue_tool_call("call_2", "write_file", {{"path", notes}, {"content", "changed\n"}});
  enqueue_text({"Left it as it was."});
  enqueue_tool_call("call_3", "read_text_file", {{"path", notes}});
  enqueue_text({"Read again."});
  enqueue_tool_call("call_4", "read_text_file", {{"path", notes}});
  enqueue_text({"And once more."});
  // Eight pieces 250 ms apart take around two seconds, which leaves room to cancel after the first
  // one.
  enqueue_text({"one ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight "}, std::chrono::milliseconds(250));

  // The fourth prompt carries `reject_once` although no question should come: if `allow_always`
  // from the prompt before were not remembered, the question would show up and the tool would be
  // refused.
  Json steps = Json::array({
      initialize(),
      new_session(folder_),
      prompt("read the note", {{"permission", "allow_once"}}),
      prompt("change the note", {{"permission", "reject_once"}}),
      prompt("read it again", {{"permission", "allow_always"}}),
      prompt("and again", {{"permission", "reject_once"}}),
      prompt("count slowly", {{"cancelAfter", "agent_message_chunk"}}),
      request("session/set_mode", {{"sessionId", "$s"}, {"modeId", "chat"}}),
      request("session/set_config_option", {{"sessionId", "$s"}, {"configId", "model"}, {"value", "gpt-4o"}}),
  });
  auto started = std::chrono::steady_clock::now();
  auto lines = run_steps(steps);
  ASSERT_EQ(lines.size(), steps.size() + 1) << Json(lines).dump();
  // Kept for the checks on the store and for the second connection, which has no saved `s` of its
  // own.
  const std::string id = lines[1]["result"]["sessionId"];
  EXPECT_EQ(lines[1]["result"]["modes"]["currentModeId"], "approve") << lines[1].dump();

  // Allowed once: the call ran and its result came back before the reply.
  const Json& read = lines[2];
  EXPECT_EQ(read["result"]["stopReason"], "end_turn") << read.dump();
  expect_permission_question(read, "call_1");
  auto calls = updates_of(read, "tool_call");
  ASSERT_FALSE(calls.empty()) << read.dump();
  EXPECT_EQ(calls[0]["toolCallId"], "call_1");
  // A call can have several updates, some without a status, so the loop looks for one that reports
  // completion and reads the status with a default.
  bool completed = false;
  for (const auto& update : updates_of(read, "tool_call_update")) {
    if (update["toolCallId"] == "call_1" && update.value("status", "") == "completed") completed = true;
  }
  EXPECT_TRUE(completed) << read.dump();
  EXPECT_EQ(chunk_text(read, "agent_message_chunk"), "The note says: first line") << read.dump();

  // Rejected: the file is as it was.
  EXPECT_EQ(lines[3]["result"]["stopReason"], "end_turn") << lines[3].dump();
  expect_permission_question(lines[3], "call_2");
  // Compared with the content that SetUp wrote; an executed call would have left "changed".
  EXPECT_EQ(read_file(folder_ / "notes.txt"), "first line\n");
  EXPECT_EQ(chunk_text(lines[3], "agent_message_chunk"), "Left it as it was.");

  // Allowed always: the next call of the same tool is not asked about.
  expect_permission_question(lines[4], "call_3");
  EXPECT_EQ(lines[4]["result"]["stopReason"], "end_turn");
  EXPECT_FALSE(lines[5].contains("permissions")) << lines[5].dump();
  EXPECT_EQ(chunk_text(lines[5], "agent_message_chunk"), "And once more.");

  // Cancelled after the first piece of a slow reply: the turn ends long before the reply would.
  EXPECT_EQ(lines[6]["result"]["stopReason"], "cancelled") << lines[6].dump();
  // The full reply has 40 characters, so anything shorter means that at least one piece never
  // reached the client.
  EXPECT_LT(chunk_text(lines[6], "agent_message_chunk").size(), std::string("one two three four five six seven eight ").size());

  EXPECT_EQ(lines[7]["result"], Json::object()) << lines[7].dump();
  EXPECT_TRUE(lines[8].contains("result")) << lines[8].dump();
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));
  // A generous bound on the whole run, there to catch a step that hangs, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  // The stored conversation holds every turn's prompt.
  auto conversation = stored_conversation(id);
  std::string all;
  for (const auto& message : conversation) {
    for (const auto& item : message.content) {
      // Messages also hold tool calls and their results; only text parts are gathered. The newline
      // keeps the texts of neighbouring parts from running together into a false match.
      if (const auto* text = std::get_if<zelvo_provider_types::TextContent>(&item)) all += text->text + "\n";
    }
  }
  // "count slowly" is in the list because a cancelled turn must keep its prompt too.
  for (const char* text : {"read the note", "change the note", "read it again", "and again", "count slowly"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }

  // A new connection loads the session (its conversation replayed) and forks it.
  Json later = Json::array({
      initialize(),
      Json{{"method", "session/load"},
           {"params", {{"sessionId", id}, {"cwd", folder_.string()}, {"mcpServers", Json::array()}}},
           {"collect", true},
           {"settle", 300}},
      request("session/fork", {{"sessionId", id}, {"cwd", folder_.string()}, {"mcpServers", Json::array()}}),
  });
  // This starts a new client and agent, so whatever they know of the session comes from the data
  // folder.
  auto reopened = run_steps(later);
  ASSERT_EQ(reopened.size(), later.size() + 1) << Json(reopened).dump();
  const Json& loaded = reopened[1];
  EXPECT_TRUE(loaded.contains("result")) << loaded.dump();
  // The replay covers all turns at once, so the text is searched for and not compared whole.
  EXPECT_NE(chunk_text(loaded, "user_message_chunk").find("read the note"), std::string::npos) << loaded.dump();
  EXPECT_NE(chunk_text(loaded, "agent_message_chunk").find("The note says: first line"), std::string::npos);
  EXPECT_FALSE(updates_of(loaded, "tool_call").empty());
  const Json& forked = reopened[2];
  ASSERT_TRUE(forked.contains("result")) << forked.dump();
  std::string fork_id = forked["result"]["sessionId"];
  EXPECT_NE(fork_id, id);
  // The fork starts with as many messages as the original, which is still there under its own id.
  EXPECT_EQ(stored_conversation(fork_id).size(), stored_conversation(id).size());
  EXPECT_EQ(reopened.back(), (Json{{"exit", 0}}));
}

// The processes whose command line names `text`.
int processes_naming(const std::string& text) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Under /proc only entries named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; its command line is then empty and it
    // is not counted. Arguments are separated by zero bytes, which std::string holds without
    // trouble, so a path inside one argument is still found.
    std::string command = read_file(entry.path() / "cmdline");
    if (command.find(text) != std::string::npos) ++found;
  }
  return found;
}

TEST_F(AcpTurnTest, AClientThatGoesAwayMidTurnLeavesTheSessionStoredAndLoadable) {
  // Six pieces 300 ms apart keep the turn running well after the client hangs up on the first one.
  // The second reply is for the prompt sent by the later connection.
  enqueue_text({"one ", "two ", "three ", "four ", "five ", "six "}, std::chrono::milliseconds(300));
  enqueue_text({"Back again."});
  Json steps = Json::array({initialize(), new_session(folder_), prompt("count slowly", {{"hangUpAfter", "agent_message_chunk"}})});
  auto lines = run_steps(steps);
  // Even after hanging up, the client prints a line for the step and the final exit line.
  ASSERT_EQ(lines.size(), steps.size() + 1) << Json(lines).dump();
  EXPECT_EQ(lines[2]["hungUp"], true) << lines[2].dump();
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));
  const std::string id = lines[1]["result"]["sessionId"];
  int left = 0;
  // Ending the tool server takes a moment after the agent exits, so this polls up to 60 times at
  // 50 ms, three seconds in all, and stops at the first zero. The server has the work folder on
  // its command line, and that folder belongs to this test alone, so other processes are not
  // counted.
  for (int i = 0; i < 60 && (left = processes_naming(folder_.string())) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left, 0);
  Json later = Json::array({initialize(),
      Json{{"method", "session/load"}, {"params", {{"sessionId", id}, {"cwd", folder_.string()}, {"mcpServers", Json::array()}}}, {"collect", true}, {"settle", 300}},
      prompt("again")});
  // This connection creates no session, so nothing is saved as `s`; the prompt's placeholder is
  // replaced by the known id, while session/load already has it.
  for (auto& step : later)
    if (step["params"].contains("sessionId") && step["params"]["sessionId"] == "$s") step["params"]["sessionId"] = id;
  auto reopened = run_steps(later);
  ASSERT_EQ(reopened.size(), later.size() + 1) << Json(reopened).dump();
  EXPECT_NE(chunk_text(reopened[1], "user_message_chunk").find("count slowly"), std::string::npos);
  EXPECT_EQ(reopened[2]["result"]["stopReason"], "end_turn");
  EXPECT_EQ(chunk_text(reopened[2], "agent_message_chunk"), "Back again.");
  EXPECT_EQ(reopened.back(), (Json{{"exit", 0}}));
}

// The messages a misbehaving server recorded, one JSON value per line.
std::vector<Json> recorded_messages(const fs::path& file) {
  std::vector<Json> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    // The last argument turns exceptions off: a line that is not valid JSON becomes a discarded
    // value.
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

TEST_F(AcpTurnTest, ACancelEndsTheTurnPromptlyAndAbandonsAToolCallItsServerIgnores) {
  const fs::path record = dir_.path() / "record";
  // The folder is handed to the server on its command line as the place for its record, so it has
  // to exist before the agent starts it.
  fs::create_directories(record);
  // Opening the file truncates it, so this replaces the settings from SetUp: the filesystem server
  // is gone, and mode `auto` lets the call run without a permission question.
  std::ofstream(root_ / "config" / "config.yaml")
      << "ZELVO_MODE: auto\n"
         "extensions:\n"
         "  stubborn:\n"
         "    enabled: true\n"
         "    type: stdio\n"
         "    name: stubborn\n"
         "    description: a server that never answers some calls\n"
         "    cmd: "
      << servers::kNode << "\n    args: [" << Json(servers::kMisbehavingServer).dump() << ", \"serve\", "
      << Json(record.string()).dump() << "]\n    timeout: 60\n";
  chat::StreamScript call;
  // Built by hand because enqueue_tool_call puts the filesystem server's name in front of the
  // tool.
  call.tool_calls = {{"call_hang", "stubborn__hang", "{}"}};
  call.usage = TokenUsage{20, 5};
  service_.enqueue(call.reply());
  // No reply is queued for the abandoned call. If the cancelled turn went back to the model, it
  // would use up this text and the next prompt would not get it.
  enqueue_text({"Still here."});

  Json steps = Json::array({
      initialize(),
      new_session(folder_),
      prompt("wait for the stubborn tool", {{"cancelAfter", "tool_call"}, {"cancelDelay", 300}}),
      prompt("are you there"),
  });
  auto lines = run_steps(steps);
  ASSERT_EQ(lines.size(), steps.size() + 1) << Json(lines).dump();
  const Json& cancelled = lines[2];
  EXPECT_EQ(cancelled["result"]["stopReason"], "cancelled") << cancelled.dump();
  ASSERT_TRUE(cancelled.contains("answeredAfterCancelMs")) << cancelled.dump();
  // The server's timeout is set to 60 seconds and it never answers, so an answer within 500 ms
  // shows that the turn ended without waiting for either.
  EXPECT_LT(cancelled["answeredAfterCancelMs"].get<double>(), 500.0) << cancelled.dump();

  // The server was asked for the call and then told it was cancelled; it never answered.
  auto received = recorded_messages(record / "received.jsonl");
  // The id is taken from the recorded call, and a cancellation counts only when it comes after
  // that call and names the same id.
  std::optional<Json> call_id;
  bool told = false;
  for (const auto& message : received) {
    if (message.value("method", "") == "tools/call" && message["params"]["name"] == "hang") call_id = message["id"];
    if (message.value("method", "") == "notifications/cancelled" && call_id &&
        message["params"]["requestId"] == *call_id)
      told = true;
  }
  ASSERT_TRUE(call_id.has_value()) << Json(received).dump();
  EXPECT_TRUE(told) << Json(received).dump();

  // The session goes on: the next prompt is answered, and the stored conversation holds a
  // result for the abandoned call.
  EXPECT_EQ(lines[3]["result"]["stopReason"], "end_turn") << lines[3].dump();
  EXPECT_EQ(chunk_text(lines[3], "agent_message_chunk"), "Still here.");
  EXPECT_EQ(lines.back(), (Json{{"exit", 0}}));
  // The OpenAI chat format wants a result for each tool call in the history, so a call left
  // without one would spoil the following requests of the session.
  bool answered = false;
  for (const auto& message : stored_conversation(lines[1]["result"]["sessionId"])) {
    for (const auto& item : message.content) {
      if (const auto* response = std::get_if<zelvo_provider_types::ToolResponse>(&item))
        answered = answered || response->id == "call_hang";
    }
  }
  EXPECT_TRUE(answered);
}

TEST_F(AcpTurnTest, OverTheWebSocketOfServeAPromptStreamsAndAsksPermission) {
  const auto notes = (folder_ / "notes.txt").string();
  enqueue_tool_call("call_ws", "read_text_file", {{"path", notes}});
  enqueue_text({"Over the socket: ", "first line"});
  Json steps = Json::array({
      initialize(),
      new_session(folder_),
      prompt("read the note", {{"permission", "allow_once"}}),
  });
  auto lines = run_steps(steps, true);
  // Only a lower bound, unlike in the other tests: the checks need the lines of the steps and make
  // no demand on what follows them.
  ASSERT_GE(lines.size(), steps.size()) << Json(lines).dump();
  EXPECT_TRUE(lines[1]["result"]["sessionId"].is_string()) << lines[1].dump();
  EXPECT_EQ(lines[2]["result"]["stopReason"], "end_turn") << lines[2].dump();
  expect_permission_question(lines[2], "call_ws");
  EXPECT_EQ(chunk_text(lines[2], "agent_message_chunk"), "Over the socket: first line") << lines[2].dump();
}

}  // namespace
}  // namespace zelvo_testing
