// Chat-completions wire formats: the request body of a long conversation, and a long streamed
// reply parsed into messages.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/formats/openai_request.hpp"
#include "zelvo-provider-types/formats/openai_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelvo_provider_types;
using Json = nlohmann::ordered_json;

// A working session: a question, an answer that calls a tool, the tool's result, a closing answer.
std::vector<Message> conversation(std::size_t count) {
  std::vector<Message> messages;
  messages.reserve(count);
  // The size is checked once per round of four messages, so a round may run past the count and
  // resize cuts the surplus. A count of 10 makes three rounds, 12 messages, and drops the last
  // two, leaving a tool call without its result; a multiple of four, such as 10,000, is not cut.
  for (std::size_t i = 0; messages.size() < count; ++i) {
    const std::string n = std::to_string(i);
    Message question;
    question.role = Role::User;
    question.content.push_back(text_item("Please look at file src/module_" + n + ".cpp and explain what it does."));
    messages.push_back(std::move(question));

    Message call;
    call.role = Role::Assistant;
    call.content.push_back(ThinkingContent{"The user wants file " + n + "; read it first.", ""});
    call.content.push_back(text_item("Reading the file."));
    ToolRequest request;
    // The response further down carries the same id, which is what ties a result to its call; each
    // round has its own number, so ids do not repeat.
    request.id = "call_" + n;
    request.tool_call = mcp::CallToolRequestParams{
        std::nullopt, "developer__read_file", Json{{"path", "src/module_" + n + ".cpp"}, {"limit", 200}}, std::nullopt,
        std::nullopt};
    call.content.push_back(std::move(request));
    messages.push_back(std::move(call));

    Message result;
    // The tool's result travels in a message with the user role; what marks it as a result is its
    // ToolResponse content.
    result.role = Role::User;
    ToolResponse response;
    response.id = "call_" + n;
    response.tool_result = mcp::CallToolResult{
        {mcp::TextContent{std::string(400, 'x') + " end of file " + n, std::nullopt, std::nullopt}},
        std::nullopt, std::nullopt, std::nullopt, Json::object()};
    result.content.push_back(std::move(response));
    messages.push_back(std::move(result));

    Message answer;
    answer.role = Role::Assistant;
    answer.content.push_back(text_item("The file defines a parser with three entry points and a small cache."));
    messages.push_back(std::move(answer));
  }
  messages.resize(count);
  return messages;
}

void BM_ChatRequestBody(benchmark::State& state) {
  const auto messages = conversation(static_cast<std::size_t>(state.range(0)));
  ModelConfig config;
  config.model_name = "gpt-4o";
  config.temperature = 0.7f;
  config.max_tokens = 4096;
  const chat::MessageFormatOptions options{.preserves_thinking = true, .supports_vision = false,
                                           .thinking_preservation_format = std::nullopt};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = chat::build_openai_chat_request(config, "You are a helpful assistant.", messages, {},
                                                ImageFormat::OpenAi, true, options);
    // Turning the body into text is inside the timed loop, so the figure covers both building the
    // request and serialising it.
    std::string text = zelvo_common::compact_json_text(*body);
    // Adds up over all iterations, which is why the total goes to SetBytesProcessed without being
    // multiplied by the iteration count.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ChatRequestBody)->Arg(10000)->Unit(benchmark::kMillisecond);

// The lines of a reply in the shapes services send: text deltas with a tool-call group every 500
// chunks, usage at the end.
std::vector<std::string> reply_lines(std::size_t chunks) {
  std::vector<std::string> lines;
  lines.reserve(chunks * 2 + 4);
  // Stops right after "delta":, so each line built on it must add the delta object and the finish
  // reason, then close the choice, the array and the chunk.
  const std::string head = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":)";
  for (std::size_t i = 0; i < chunks; ++i) {
    // A group takes two chunk numbers: the first one replaces 499 and 500, and text resumes at
    // 501. Its arguments are split across the two chunks, {"command": and then "ls -la"}, which
    // join to {"command":"ls -la"}. The second chunk has no id or name, so the parser can match it
    // to the first only by index 0.
    if (i % 500 == 499) {
      lines.push_back(head + R"({"tool_calls":[{"index":0,"id":"call_)" + std::to_string(i) +
                      R"(","type":"function","function":{"name":"developer__shell","arguments":"{\"command\":"}}]},"finish_reason":null}]})");
      // The empty line ends a server-sent event; the lines are already split, so it appears as an
      // empty string.
      lines.emplace_back();
      lines.push_back(head + R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ls -la\"}"}}]},"finish_reason":"tool_calls"}]})");
      lines.emplace_back();
      ++i;
      continue;
    }
    lines.push_back(head + R"({"content":"token )" + std::to_string(i % 100) + R"( "},"finish_reason":null}]})");
    lines.emplace_back();
  }
  // The usage chunk has an empty choices array, so the parser must accept a chunk that carries no
  // delta.
  lines.push_back(R"(data: {"id":"chatcmpl-bench","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":)" +
                  std::to_string(chunks) + "}}");
  lines.emplace_back();
  lines.push_back("data: [DONE]");
  return lines;
}

void BM_ChatStreamParse(benchmark::State& state) {
  const auto lines = reply_lines(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  // The extra byte stands for the newline that splitting removed, so throughput refers to the text
  // as it would be sent.
  for (const auto& line : lines) bytes += line.size() + 1;
  std::size_t items = 0;
  for (auto _ : state) {
    // The lines arrive already made; making them is not the parser's work.
    state.PauseTiming();
    // A fresh copy for each pass, because the stream takes its input by move and the next pass
    // needs the same lines again.
    std::vector<LineItem> input(lines.begin(), lines.end());
    auto stream = chat::parse_openai_stream(line_stream_of(std::move(input)));
    state.ResumeTiming();
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Ends at the first empty item. The coroutine refers to stream and items in the
          // enclosing scope, which works because io.run() below returns only when it has finished.
          while (auto item = co_await stream->next()) {
            ++items;
            benchmark::DoNotOptimize(item);
          }
        },
        asio::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  // The count runs over all iterations, so it is divided by them to give the items of one reply.
  state.counters["items/run"] = static_cast<double>(items) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChatStreamParse)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
