// The interactive chat under a real terminal (a tmux pane), as a new user meets it: the program
// against a scripted OpenAI-compatible service on loopback with the real filesystem tool server,
// a message and its reply, a tool call approved and the next denied, Ctrl+C in the middle of a
// long reply with the loop going on, a model switch, leaving, and the conversation found whole
// when the session is resumed.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// One tmux server of the test's own, with one window of a fixed size.
class Terminal {
 public:
  explicit Terminal(fs::path dir) : dir_(std::move(dir)), socket_("zelvo-e2e-" + std::to_string(::getpid())) {}
  ~Terminal() { tmux("kill-server"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Runs `command` in a new window; its exit status is written to a file when it ends.
  void start(const std::string& command, int columns = 120, int rows = 40) {
    // A window of its own for every run: the earlier one may still be going away.
    if (runs_ > 0) tmux("kill-session -t " + target());
    status_file_ = dir_ / ("status-" + std::to_string(++runs_));
    const std::string wrapped = command + "; echo $? > " + quoted(status_file_.string()) + "; sleep 600";
    ASSERT_EQ(tmux("new-session -d -s " + target() + " -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
                   quoted(wrapped)),
              0);
  }

  void type(const std::string& text) { tmux("send-keys -t " + target() + " -l " + quoted(text)); }
  void key(const std::string& name) { tmux("send-keys -t " + target() + " " + name); }
  void line(const std::string& text) {
    type(text);
    key("Enter");
  }
  // A line at the chat's prompt, once the prompt is drawn and empty (its hint shows): keys typed
  // ahead of it reach the terminal before the editor reads them, where Enter is a plain line feed.
  void say(const std::string& text) {
    EXPECT_TRUE(at_prompt()) << screen();
    line(text);
  }

  // Waits until the last line is the prompt right under the context bar.
  bool at_prompt(std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> lines;
      std::istringstream text(screen());
      for (std::string l; std::getline(text, l);) lines.push_back(l);
      while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
      if (lines.size() >= 2 && lines.back().starts_with("> ") && lines[lines.size() - 2].find('%') != std::string::npos &&
          lines[lines.size() - 2].find("/") != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void resize(int columns, int rows) {
    tmux("resize-window -t " + target() + " -x " + std::to_string(columns) + " -y " + std::to_string(rows));
  }

  // The whole pane with its scrollback, wrapped lines joined.
  std::string screen() const {
    const auto file = dir_ / "screen.txt";
    tmux("capture-pane -p -J -S - -E - -t " + target() + " > " + quoted(file.string()));
    return read_file(file);
  }

  // Waits until the pane shows `text` at least `count` times.
  bool wait_for(const std::string& text, std::size_t count = 1, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (occurrences(screen(), text) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The program's exit status once it ended.
  std::optional<int> exit_status(std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = read_file(status_file_);
      if (!text.empty()) return std::stoi(text);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  static std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
      ++count;
    return count;
  }

 private:
  std::string target() const { return "run" + std::to_string(runs_); }

  int tmux(const std::string& arguments) const {
    const std::string command = "tmux -L " + socket_ + " " + arguments + " 2>/dev/null";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  fs::path dir_;
  std::string socket_;
  fs::path status_file_;
  int runs_ = 0;
};

class InteractiveTest : public ::testing::Test {
 protected:
  InteractiveTest() {
    service_.route("GET", "/v1/models", service::json_reply(200, service::models_list({"gpt-4o-mini", "gpt-4o"})));
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "first line\n";
    std::ofstream(folder / "secret.txt") << "do not read\n";
    fs::create_directories(root.path() / "config");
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

  // The program's command line with the test's settings, run in the test folder.
  std::string zelvo(const std::vector<std::string>& args) const {
    std::string sanitizers;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) sanitizers += std::string(" ") + name + "=" + quoted(value);
    std::string command = "cd " + quoted(folder.string()) + " && env -i" + sanitizers + " TERM=xterm-256color" +
                          " PATH=" + quoted(std::getenv("PATH")) + " HOME=" + quoted(root.path().string()) +
                          " ZELVO_PATH_ROOT=" + quoted(root.path().string()) +
                          " ZELVO_DISABLE_KEYRING=1 ZELVO_PROVIDER=openai ZELVO_MODEL=gpt-4o-mini ZELVO_MODE=approve" +
                          " ZELVO_PROVIDER_SKIP_BACKOFF=1 ZELVO_DISABLE_SESSION_NAMING=true" +
                          " RANDOM_THINKING_MESSAGES=false OPENAI_API_KEY=test-key OPENAI_HOST=" +
                          quoted(service_.base_url()) + " " + quoted(ZELVO_BIN);
    for (const auto& arg : args) command += " " + quoted(arg);
    return command;
  }

  std::vector<Json> chat_requests() const {
    std::vector<Json> out;
    for (const auto& request : service_.requests())
      if (request.path.ends_with("/chat/completions")) out.push_back(request.json());
    return out;
  }

  void reply_text(std::vector<std::string> pieces) {
    service::chat::StreamScript answer;
    answer.text = std::move(pieces);
    answer.usage = service::TokenUsage{40, 8};
    service_.enqueue(answer.reply());
  }

  void reply_tool_call(const std::string& id, const std::string& file) {
    service::chat::StreamScript call;
    call.tool_calls = {{id, "filesystem__read_file", Json{{"path", (folder / file).string()}}.dump()}};
    call.usage = service::TokenUsage{20, 5};
    service_.enqueue(call.reply());
  }

  zelvo_testing::TempDir root;
  fs::path folder = fs::weakly_canonical(root.path() / "work");
  service::ModelServiceDouble service_;
};

TEST_F(InteractiveTest, ANewUserChatsApprovesDeniesInterruptsSwitchesModelAndResumes) {
  Terminal terminal(root.path());
  terminal.start(zelvo({"session"}));
  ASSERT_TRUE(terminal.wait_for("Pelloran is ready")) << terminal.screen();

  // A message and its reply.
  reply_text({"Hello ", "from the ", "model."});
  terminal.say("hi there");
  ASSERT_TRUE(terminal.wait_for("Hello from the model.")) << terminal.screen();

  // A tool call, approved: the file's text reaches the model.
  reply_tool_call("call_1", "notes.txt");
  reply_text({"The note says: first line"});
  terminal.say("read the note");
  ASSERT_TRUE(terminal.wait_for("do you allow?")) << terminal.screen();
  terminal.line("1");
  ASSERT_TRUE(terminal.wait_for("The note says: first line")) << terminal.screen();
  auto requests = chat_requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests.back()["messages"].dump().find("first line"), std::string::npos);

  // The next one, denied: the model hears the refusal, not the file.
  reply_tool_call("call_2", "secret.txt");
  reply_text({"Understood, I will not read it."});
  terminal.say("read the secret");
  ASSERT_TRUE(terminal.wait_for("do you allow?", 2)) << terminal.screen();
  terminal.line("3");
  ASSERT_TRUE(terminal.wait_for("Understood, I will not read it.")) << terminal.screen();
  requests = chat_requests();
  EXPECT_EQ(requests.back()["messages"].dump().find("do not read"), std::string::npos);

  // Ctrl+C in the middle of a long reply: the turn stops and the loop asks for the next line.
  auto long_reply = service::chat::StreamScript{};
  for (int i = 0; i < 400; ++i) long_reply.text.push_back("word" + std::to_string(i) + " ");
  auto paced = long_reply.reply();
  paced.piece_delay = 25ms;
  service_.enqueue(paced);
  terminal.say("tell me a long story");
  ASSERT_TRUE(terminal.wait_for("word5 ")) << terminal.screen();
  terminal.key("C-c");
  ASSERT_FALSE(terminal.wait_for("word399", 1, 2s)) << "the reply went on after Ctrl+C";
  reply_text({"Still here."});
  terminal.say("are you there?");
  ASSERT_TRUE(terminal.wait_for("Still here.")) << terminal.screen();

  // A model switch in the middle of the session.
  terminal.say("/model gpt-4o");
  ASSERT_TRUE(terminal.wait_for("gpt-4o", 3)) << terminal.screen();
  reply_text({"Now on the other model."});
  terminal.say("which model?");
  ASSERT_TRUE(terminal.wait_for("Now on the other model.")) << terminal.screen();
  EXPECT_EQ(chat_requests().back()["model"], "gpt-4o");

  // A narrower window: the prompt is drawn again and typing goes on.
  terminal.resize(60, 30);
  reply_text({"Narrow but fine."});
  terminal.say("still typing");
  ASSERT_TRUE(terminal.wait_for("Narrow but fine.")) << terminal.screen();

  terminal.say("/exit");
  ASSERT_TRUE(terminal.wait_for("session closed")) << terminal.screen();
  EXPECT_EQ(terminal.exit_status(), 0);

  // Resumed: the whole conversation is shown again and goes with the next turn.
  terminal.start(zelvo({"session", "--resume", "--history"}));
  ASSERT_TRUE(terminal.wait_for("messages restored")) << terminal.screen();
  const auto restored = terminal.screen();
  for (const char* part : {"hi there", "Hello from the model.", "The note says: first line",
                           "Understood, I will not read it.", "Still here.", "Now on the other model."})
    EXPECT_NE(restored.find(part), std::string::npos) << part << " missing from\n" << restored;
  reply_text({"Welcome back."});
  terminal.say("and again");
  ASSERT_TRUE(terminal.wait_for("Welcome back.")) << terminal.screen();
  const auto sent = chat_requests().back()["messages"].dump();
  for (const char* part : {"hi there", "first line", "Now on the other model.", "and again"})
    EXPECT_NE(sent.find(part), std::string::npos) << part << " missing from " << sent;
  terminal.key("C-d");
  EXPECT_EQ(terminal.exit_status(), 0);
}

TEST_F(InteractiveTest, ClosedStandardOutputEndsAOneShotRunCleanly) {
  reply_text({"a reply nobody reads"});
  const std::string command = zelvo({"run", "-t", "hello"}) + " | true";
  const int raw = std::system(("bash -c " + quoted("set -o pipefail; " + command + " </dev/null 2>/dev/null")).c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  // The program's own status (pipefail): no crash from SIGPIPE, no failure for a reader that left.
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

}  // namespace
