#pragma once

// What the tests of the OpenAI-style provider turns look at: the items of a reply stream written
// as short texts, and the request-log entries a call leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-provider-types/request_log.hpp"

namespace zelvo_providers::testing_support {

// "text:<texts>", "call:<id> <name> <arguments>" per tool request, "usage:<in>/<out> id=<request id>
// model=<model>", or "error:<display text>".
inline std::vector<std::string> describe(const zelvo_provider_types::MessageStreamItem& item) {
  std::vector<std::string> out;
  if (!item) {
    out.push_back("error:" + item.error().to_string());
    return out;
  }
  if (item->message) {
    const std::string text = zelvo_provider_types::concat_text(*item->message);
    if (!text.empty()) out.push_back("text:" + text);
    for (const auto& content : item->message->content) {
      const auto* request = std::get_if<zelvo_provider_types::ToolRequest>(&content);
      if (request == nullptr) continue;
      if (!request->tool_call) {
        out.push_back("call:" + request->id + " unreadable");
        continue;
      }
      out.push_back("call:" + request->id + " " + request->tool_call->name + " " +
                    zelvo_common::to_compact_text(request->tool_call->arguments.value_or(nullptr)));
    }
  }
  if (item->usage) {
    const auto& u = item->usage->usage;
    out.push_back("usage:" + std::to_string(u.input_tokens.value_or(-1)) + "/" +
                  std::to_string(u.output_tokens.value_or(-1)) + " id=" + item->usage->request_id.value_or("-") +
                  " model=" + item->usage->model);
  }
  return out;
}

// Every item of the stream, described; then checks that the ended stream keeps reporting the end.
inline boost::asio::awaitable<std::vector<std::string>> drain(zelvo_provider_types::MessageStreamPtr stream) {
  std::vector<std::string> out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    for (auto& line : describe(*item)) out.push_back(std::move(line));
  }
  for (int i = 0; i < 2; ++i) {
    auto again = co_await stream->next();
    EXPECT_FALSE(again.has_value()) << "an ended stream yielded again";
  }
  co_return out;
}

// One turn of `provider` for the user text "hello": its items, or "failed:<display text>" when
// `stream` failed (the error also goes to `error` when given).
inline std::vector<std::string> run_turn(const zelvo_provider_types::Provider& provider, std::string model_name,
                                         std::string system_prompt,
                                         zelvo_provider_types::ProviderError* error = nullptr) {
  return zelvo_testing::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    namespace pt = zelvo_provider_types;
    const std::vector<pt::Message> messages{pt::with_text(pt::new_user_message(), "hello")};
    pt::ModelConfig model;
    model.model_name = model_name;
    auto stream = co_await provider.stream(model, system_prompt, messages, {});
    if (!stream) {
      if (error != nullptr) *error = stream.error();
      co_return std::vector<std::string>{"failed:" + stream.error().to_string()};
    }
    auto out = co_await drain(std::move(*stream));
    co_return out;
  }());
}

// The request log installed once per process, under a state directory of the test's own.
class RequestLogRoot {
 public:
  RequestLogRoot() {
    auto installed = zelvo_provider_types::install_request_log(zelvo_provider_types::kRequestLogKeep);
    if (!installed) {
      EXPECT_EQ(installed.error(), "request logger is already installed");
    }
  }
  // Entries are filed on the blocking threads: the directory goes once they are.
  ~RequestLogRoot() { zelvo::config::request_log_drain(); }
  std::filesystem::path logs() const { return dir_.path() / "state" / "logs"; }
  // The lines of the entry filed `age` entries ago (0 the newest), each read as JSON.
  std::vector<nlohmann::ordered_json> entry(int age = 0) const {
    zelvo::config::request_log_drain();
    std::vector<nlohmann::ordered_json> lines;
    std::ifstream in(logs() / ("llm_request." + std::to_string(age) + ".jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
    return lines;
  }
  // Every byte of every entry, for looking for what must not be there.
  std::string all_text() const {
    zelvo::config::request_log_drain();
    std::string out;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(logs(), ec)) {
      std::ifstream in(file.path());
      out.append(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

 private:
  zelvo_testing::TempDir dir_;
  platform::ScopedEnv root_{"ZELVO_PATH_ROOT", dir_.path().string()};
};

}  // namespace zelvo_providers::testing_support
