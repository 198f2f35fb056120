// The built program against a scripted OpenAI-compatible service on loopback and the real
// filesystem tool server as a configured extension: `zelvo run -t` prints the reply after the tool
// call ran, the session is stored and listed, and resuming it sends the whole conversation again.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/mcp_test_servers.hpp"
#include "testing/model_service_double.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = zelvo_testing;
namespace servers = zelvo_testing::mcp_servers;
using Json = nlohmann::ordered_json;

// Each test queues the model's replies on the service double, runs the built program through the
// shell, and checks its exit status, its captured output and the requests the double recorded.
// Replies have to be queued before the run that uses them, because the run blocks the test until
// the program ends. All runs within one test share the fixture's temporary root as home and
// program root, which is how a later run finds the session an earlier one stored.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Single quotes for the shell.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class RunCommandTest : public ::testing::Test {
 protected:
  RunCommandTest() {
    // The provider may ask for the service's model list; that never takes a scripted answer.
    service_.route("GET", "/v1/models", service::json_reply(200, service::models_list({"gpt-4o-mini"})));
    // The program is started in this folder and the file server gets it as an argument, so it must
    // exist before any run.
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "first line\n";
    fs::create_directories(root.path() / "config");
    // The command's arguments are written as JSON strings, which YAML accepts inside a bracketed
    // list, so spaces or quotes in a path stay intact. The temporary stream closes at the end of
    // the statement, leaving the file complete for the first run.
    std::ofstream(root.path() / "config" / "config.yaml")
        << "extensions:\n"
           "  filesystem:\n"
           "    enabled: true\n"
           "    type: stdio\n"
           "    name: filesystem\n"
           "    description: files of the test folder\n"
           "    cmd: "
        << servers::kNode
        << "\n"
           "    args: ["
        << Json(servers::kFilesystemEntry).dump() << ", " << Json(folder.string()).dump()
        << "]\n"
           "    timeout: 60\n";
  }

  // The program with the test's settings in its environment, run in the test folder.
  Outcome zelvo(const std::vector<std::string>& args, const std::string& key = "test-key") {
    // env -i below empties the environment, so sanitizer settings have to be carried over by hand
    // for an instrumented build to keep them.
    std::string sanitizers;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) sanitizers += std::string(" ") + name + "=" + quoted(value);
    std::string command = "cd " + quoted(folder.string()) + " && env -i" + sanitizers + " PATH=" + quoted(std::getenv("PATH")) +
                          " HOME=" + quoted(root.path().string()) + " ZELVO_PATH_ROOT=" + quoted(root.path().string()) +
                          " ZELVO_DISABLE_KEYRING=1 ZELVO_PROVIDER=openai ZELVO_MODEL=gpt-4o-mini" +
                          " ZELVO_PROVIDER_SKIP_BACKOFF=1 ZELVO_DISABLE_SESSION_NAMING=true" +
                          " OPENAI_API_KEY=" + quoted(key) + " OPENAI_HOST=" + quoted(service_.base_url()) + " " +
                          quoted(ZELVO_BIN);
    for (const auto& arg : args) command += " " + quoted(arg);
    const auto out_file = root.path() / "stdout.txt";
    const auto err_file = root.path() / "stderr.txt";
    // Input from /dev/null means the program meets end of file instead of waiting for a terminal.
    // Both output files are overwritten by every call, so their text is copied into the outcome
    // before returning.
    command += " </dev/null >" + quoted(out_file.string()) + " 2>" + quoted(err_file.string());
    const int raw = std::system(command.c_str());
    Outcome outcome;
    // The raw value is a wait status, not an exit code; -1 marks a shell that did not exit
    // normally.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = read_file(out_file);
    outcome.err = read_file(err_file);
    return outcome;
  }

  // The chat-completions requests the service received, as JSON.
  std::vector<Json> chat_requests() const {
    // The list covers every run of the test so far, so counts add up across runs. Filtering by
    // path keeps model list lookups out of them.
    std::vector<Json> out;
    for (const auto& request : service_.requests())
      if (request.path.ends_with("/chat/completions")) out.push_back(request.json());
    return out;
  }

  // The dump is JSON text, where a line break appears as \n and a quote as \", so searched phrases
  // should contain neither.
  static std::string messages_text(const Json& request) { return request["messages"].dump(); }

  // The folder's initializer reads the root, so the root must stay declared first. Resolving
  // symbolic links up front gives the configuration, the working directory and the tool call the
  // same spelling of the path.
  zelvo_testing::TempDir root;
  fs::path folder = fs::weakly_canonical(root.path() / "work");
  service::ModelServiceDouble service_;
};

TEST_F(RunCommandTest, ARunCallsTheToolPrintsTheReplyAndStoresTheSessionForResume) {
  const auto notes = (folder / "notes.txt").string();
  service::chat::StreamScript call;
  // The arguments travel as a string holding JSON, hence the dump inside the call.
  call.tool_calls = {{"call_1", "filesystem__read_file", Json{{"path", notes}}.dump()}};
  call.usage = service::TokenUsage{20, 5};
  service_.enqueue(call.reply());
  service::chat::StreamScript answer;
  answer.text = {"The note says: ", "first line"};
  answer.usage = service::TokenUsage{30, 6};
  service_.enqueue(answer.reply());

  auto run = zelvo({"run", "-t", "read the note"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("The note says: first line"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("read_file"), std::string::npos) << run.out;

  // The model was offered the server's tools and heard the file's text in the second call.
  auto requests = chat_requests();
  // One turn with a tool call takes two requests: the first is answered with the call, the second
  // carries its result. The indexing below relies on this count.
  ASSERT_EQ(requests.size(), 2u);
  bool offered = false;
  for (const auto& tool : requests[0]["tools"]) offered |= tool["function"]["name"] == "filesystem__read_file";
  EXPECT_TRUE(offered) << requests[0]["tools"].dump();
  // The scripted answer also says "first line", but it is the reply to this request, so here the
  // words can only come from the file.
  EXPECT_NE(messages_text(requests[1]).find("first line"), std::string::npos) << messages_text(requests[1]);

  auto listed = zelvo({"session", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Available sessions:\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" - CLI Session - "), std::string::npos) << listed.out;

  service::chat::StreamScript again;
  again.text = {"Still the same note."};
  service_.enqueue(again.reply());
  auto resumed = zelvo({"run", "--resume", "-t", "and once more"});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("Still the same note."), std::string::npos) << resumed.out;
  requests = chat_requests();
  // The resumed turn calls no tool and adds a single request: 2 + 1 = 3.
  ASSERT_EQ(requests.size(), 3u);
  // The whole conversation went with the resumed turn.
  const auto sent = messages_text(requests[2]);
  for (const char* part : {"read the note", "first line", "The note says: first line", "and once more"})
    EXPECT_NE(sent.find(part), std::string::npos) << part << " missing from " << sent;
}

TEST_F(RunCommandTest, TheJsonFormatPrintsOneDocument) {
  service::chat::StreamScript answer;
  answer.text = {"plain answer"};
  service_.enqueue(answer.reply());
  auto run = zelvo({"run", "-q", "--output-format", "json", "-t", "hello"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Parsing throws if anything besides one JSON document was printed, which fails the test.
  const auto document = Json::parse(run.out);
  EXPECT_EQ(document["metadata"]["status"], "completed");
  EXPECT_EQ(document["messages"].back()["content"][0]["text"], "plain answer");
}

TEST_F(RunCommandTest, ARefusedKeyEndsTheRunWithTheProvidersError) {
  // A fixed route answers every chat request with 401, so nothing is queued and a repeated attempt
  // would get the same error.
  service_.route("POST", "/v1/chat/completions",
                 service::error_reply(401, "Incorrect API key provided", service::ErrorShape::Standard));
  auto run = zelvo({"run", "-t", "hello"}, "wrong-key");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Both streams are searched together, so the test does not settle which one carries the message.
  EXPECT_NE((run.out + run.err).find("Incorrect API key provided"), std::string::npos) << run.out << run.err;
}

}  // namespace
