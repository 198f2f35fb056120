/*
 * Checks how a provider request is logged: opening an entry writes the request line, later calls
 * add response or error lines, and dropping the writer files the entry under index 0 while older
 * ones move up. Filing happens on other threads, so a test must drop its writer and then call
 * settle before it reads the directory. Each test points the log at its own temporary root through
 * an environment variable. The sink, in contrast, is shared by the whole process, which is why
 * ensure_request_log accepts an earlier installation.
 */
#include "zelvo-provider-types/request_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace zelvo_provider_types {
namespace {

namespace fs = std::filesystem;
using zelvo_testing::HasValue;

// The sink is installed once per process; tests that need it share that one installation.
void ensure_request_log() {
  // This helper returns void because ASSERT_EQ leaves the function with a plain return when it
  // fails.
  auto installed = install_request_log(kRequestLogKeep);
  if (!installed) {
    ASSERT_EQ(installed.error(), "request logger is already installed");
  }
}

// A state directory of its own under a fresh root.
struct LogRoot {
  // Must stay ahead of `root`: members are initialised in declaration order, and the initialiser
  // of `root` reads dir.path(). On destruction the order reverses, so `root` goes while the
  // directory still exists.
  zelvo_testing::TempDir dir;
  platform::ScopedEnv root{"ZELVO_PATH_ROOT", dir.path().string()};
  fs::path logs() const { return dir.path() / "state" / "logs"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // With the error code, a directory that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs(), ec)) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// "llm_request." + a lower-case hyphenated version-4 UUID + ".jsonl".
bool is_uuid_entry_name(const std::string& name) {
  const std::string prefix = "llm_request.", suffix = ".jsonl";
  // The length is tested first, 12 + 36 + 6 = 54 characters, so the substr below is sure to yield
  // 36.
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string id = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Reads as: at a hyphen position the character must be '-', elsewhere it must be a hex digit
    // and not upper case, since || binds tighter than the conditional. The cast keeps negative
    // char values away from isxdigit.
    if (hyphen ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(id[i])) return false;
  }
  // Index 14 is the first character of the third group, which carries the UUID version.
  return id[14] == '4';
}

// The entry of one request, opened as a provider opens it.
std::expected<std::optional<RequestLogWriter>, std::string> open_entry(const ModelConfig& model,
                                                                       const nlohmann::ordered_json& input) {
  // The outer expected fails when the entry cannot be made; the inner optional is empty when no
  // sink is installed.
  return zelvo_testing::run_async(request_log_write_request(model, input));
}

// Dropped entries are filed on the blocking threads; this waits for them.
void settle() { zelvo::config::request_log_drain(); }

ModelConfig plain_model() {
  ModelConfig m;
  m.model_name = "gpt-example";
  return m;
}

// Defined first so that, run in one process, it sees no sink yet.
TEST(RequestLog, WithoutASinkNothingIsWrittenAndASecondSinkIsRefused) {
  LogRoot root;
  auto writer = open_entry(plain_model(), nlohmann::ordered_json::object());
  ASSERT_THAT(writer, HasValue());
  // Skipped when another test in the same process has already installed the sink. In that case
  // just the refusal at the end is checked.
  if (!writer->has_value()) {
    // Writing through an empty writer succeeds and does nothing, so callers need not ask whether
    // logging is on.
    EXPECT_THAT(request_log_write_response(*writer, std::nullopt, std::nullopt), HasValue());
    EXPECT_THAT(request_log_write_error(*writer, ProviderError::server_error("x")), HasValue());
    EXPECT_FALSE(fs::exists(root.logs()));
  }
  ensure_request_log();
  // Asking for a different keep count does not get round the refusal.
  EXPECT_THAT(install_request_log(3), zelvo_testing::ErrorIs("request logger is already installed"));
}

TEST(RequestLog, AnEntryHoldsItsLinesAndIsFiledAsTheNewest) {
  ensure_request_log();
  LogRoot root;
  // The inner object has "b" before "a", so the comparison below also proves that key order is
  // kept.
  const auto input = nlohmann::ordered_json::parse(R"({"model":"gpt-example","messages":[{"b":1,"a":"x"}]})");
  fs::path in_progress;
  {
    // The writer lives in an inner scope because its destruction is what files the entry. The path
    // is copied out first, since it is needed after that.
    auto writer = open_entry(plain_model(), input);
    ASSERT_THAT(writer, HasValue());
    ASSERT_TRUE(writer->has_value());
    in_progress = (*writer)->path();
    EXPECT_TRUE(is_uuid_entry_name(in_progress.filename().string())) << in_progress;
    EXPECT_TRUE(fs::exists(in_progress));
    Usage usage;
    usage.input_tokens = 12;
    usage.output_tokens = 3;
    usage.total_tokens = 15;
    EXPECT_THAT(request_log_write_response(*writer, nlohmann::ordered_json{{"id", "r1"}}, usage), HasValue());
  }
  settle();
  EXPECT_FALSE(fs::exists(in_progress));
  // Unset temperature and max_tokens are written as null, whereas unset request_params and
  // reasoning are left out altogether.
  EXPECT_EQ(zelvo_testing::read_file(root.logs() / "llm_request.0.jsonl"),
            R"({"model_config":{"model_name":"gpt-example","temperature":null,"max_tokens":null,"toolshim":false,)"
            R"("toolshim_model":null},"input":{"model":"gpt-example","messages":[{"b":1,"a":"x"}]}})"
            "\n"
            R"({"data":{"id":"r1"},"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15,)"
            R"("cache_read_input_tokens":null,"cache_write_input_tokens":null}})"
            "\n");

  ModelConfig full = plain_model();
  full.temperature = 0.5f;
  full.max_tokens = 100;
  // Set here, yet absent from the expected line below: the context limit is not part of the logged
  // configuration. The empty request_params object, by contrast, is written as {}.
  full.context_limit = 4096;
  full.request_params = nlohmann::ordered_json::object();
  full.reasoning = true;
  {
    auto writer = open_entry(full, nullptr);
    ASSERT_THAT(writer, HasValue());
    EXPECT_THAT(request_log_write_error(*writer, ProviderError::rate_limit_exceeded("slow down")), HasValue());
    // The line is passed without a line end; write_line adds it.
    EXPECT_THAT((*writer)->write_line("{}"), HasValue());
  }
  settle();
  EXPECT_EQ(zelvo_testing::read_file(root.logs() / "llm_request.0.jsonl"),
            R"({"model_config":{"model_name":"gpt-example","temperature":0.5,"max_tokens":100,"toolshim":false,)"
            R"("toolshim_model":null,"request_params":{},"reasoning":true},"input":null})"
            "\n"
            R"({"error":"Rate limit exceeded: slow down"})"
            "\n{}\n");
  // Filing the second entry moved the first from index 0 to index 1.
  EXPECT_THAT(root.names(), ::testing::ElementsAre("llm_request.0.jsonl", "llm_request.1.jsonl"));

  auto writer = open_entry(plain_model(), 1);
  ASSERT_THAT(writer, HasValue());
  EXPECT_THAT(request_log_write_response(*writer, std::nullopt, std::nullopt), HasValue());
  // Destroys the writer in place, as leaving a scope would. Without this the entry would still be
  // open when settle returns.
  writer->reset();
  settle();
  EXPECT_THAT(zelvo_testing::read_file(root.logs() / "llm_request.0.jsonl"),
              ::testing::EndsWith("\n{\"data\":null,\"usage\":null}\n"));
}

TEST(RequestLog, TheNewestTenEntriesStay) {
  ensure_request_log();
  LogRoot root;
  for (int call = 0; call < 11; ++call) {
    // The input is the call number, so a file's content tells which call wrote it. The writer dies
    // at the end of each round, and eleven rounds are one more than the ten entries kept.
    auto writer = open_entry(plain_model(), call);
    ASSERT_THAT(writer, HasValue());
  }
  settle();
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("llm_request." + std::to_string(i) + ".jsonl");
  EXPECT_EQ(root.names(), expected);
  // Index 0 is the last call, index 9 the second; the first call's entry is gone.
  EXPECT_THAT(zelvo_testing::read_file(root.logs() / "llm_request.0.jsonl"), ::testing::HasSubstr("\"input\":10}"));
  EXPECT_THAT(zelvo_testing::read_file(root.logs() / "llm_request.9.jsonl"), ::testing::HasSubstr("\"input\":1}"));
}

TEST(RequestLog, AnUnwritableDirectoryIsAnError) {
  ensure_request_log();
  zelvo_testing::TempDir dir;
  // The state directory is a file, so the logs directory cannot be made.
  dir.write("state", "not a directory");
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  auto writer = open_entry(plain_model(), 1);
  ASSERT_FALSE(writer.has_value());
  // Asks for a message without pinning its wording.
  EXPECT_FALSE(writer.error().empty());
}

}  // namespace
}  // namespace zelvo_provider_types
