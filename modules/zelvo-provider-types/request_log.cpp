/*
 * Writes the request, response and error lines of a model call as JSON, once a process-wide sink
 * is installed. Installing stores the keep count and then raises an atomic flag;
 * request_log_write_request checks that flag, opens the entry on a blocking thread and returns the
 * writer, which the caller passes to the response and error functions. An empty writer means that
 * logging is off, and those functions then report success without writing. File and set-up
 * failures come back as text for the caller to handle.
 */
#include "zelvo-provider-types/request_log.hpp"

#include <atomic>
#include <mutex>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/json_writer.hpp"

namespace zelvo_provider_types {

namespace {

// The keep count of the installed sink. Written once, under the mutex; read without it.
std::mutex sink_mutex;
std::atomic<bool> sink_installed{false};
// A plain variable, to be read only after `sink_installed` was seen true; it does not change after
// that.
std::size_t sink_keep = 0;

std::optional<std::size_t> installed_keep() {
  // The acquire load pairs with the release store in install_request_log, which makes the keep
  // count written before it visible here.
  if (!sink_installed.load(std::memory_order_acquire)) return std::nullopt;
  return sink_keep;
}

}  // namespace

std::expected<void, std::string> install_request_log(std::size_t keep) {
  std::lock_guard lock(sink_mutex);
  // Relaxed order is enough, because the mutex already orders the installers.
  if (sink_installed.load(std::memory_order_relaxed)) {
    return std::unexpected(std::string("request logger is already installed"));
  }
  // The count must be stored before the flag is raised, or a reader could see the flag with the
  // count still 0.
  sink_keep = keep;
  sink_installed.store(true, std::memory_order_release);
  return {};
}

std::expected<void, std::string> set_up_request_log() {
  // The static initialiser runs once even when several threads arrive together. A failure is kept
  // too, so later calls do not try again.
  static const std::expected<void, std::string> outcome = []() -> std::expected<void, std::string> {
    auto keep = zelvo::config::request_log_setup(kRequestLogKeep);
    if (!keep) return std::unexpected(std::move(keep.error()));
    return install_request_log(*keep);
  }();
  return outcome;
}

namespace {

// On a blocking thread: the new entry and its request line.
std::expected<std::optional<RequestLogWriter>, std::string> open_entry(std::size_t keep, const ModelConfig& model,
                                                                       const nlohmann::ordered_json& input) {
  auto writer = zelvo::config::request_log_open(keep);
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::string line;
  zelvo_common::TextJsonWriter w(line, false);
  w.begin_object();
  w.key("model_config");
  write_json(w, model);
  w.key("input");
  w.value(input);
  w.end_object();
  // When the request line cannot be written, the writer is dropped here and the caller receives
  // only the error.
  if (auto written = writer->write_line(line); !written) return std::unexpected(std::move(written.error()));
  return std::optional<RequestLogWriter>(std::move(*writer));
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<RequestLogWriter>, std::string>> request_log_write_request(
    const ModelConfig& model, const nlohmann::ordered_json& input) {
  const auto keep = installed_keep();
  if (!keep) co_return std::optional<RequestLogWriter>();
  // `model` and `input` reach the blocking thread by reference, so they must not be changed while
  // this coroutine is suspended.
  auto work = [keep = *keep, &model, &input] { return open_entry(keep, model, input); };
  auto opened = co_await zelvo_common::run_blocking(std::move(work));
  co_return opened;
}

std::expected<void, std::string> request_log_write_response(std::optional<RequestLogWriter>& writer,
                                                            const std::optional<nlohmann::ordered_json>& data,
                                                            const std::optional<Usage>& usage) {
  if (!writer) return {};
  std::string line;
  zelvo_common::TextJsonWriter w(line, false);
  w.begin_object();
  w.key("data");
  if (data) {
    w.value(*data);
  } else {
    // An absent value is written as null, so both keys stand in each response line.
    w.null();
  }
  w.key("usage");
  if (usage) {
    write_json(w, *usage);
  } else {
    w.null();
  }
  w.end_object();
  return writer->write_line(line);
}

std::expected<void, std::string> request_log_write_error(std::optional<RequestLogWriter>& writer,
                                                         const ProviderError& error) {
  if (!writer) return {};
  // The view selects the text overload; the temporary string it points into lives until that call
  // returns.
  return request_log_write_error(writer, std::string_view(error.to_string()));
}

std::expected<void, std::string> request_log_write_error(std::optional<RequestLogWriter>& writer,
                                                         std::string_view text) {
  if (!writer) return {};
  std::string line;
  zelvo_common::TextJsonWriter w(line, false);
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return writer->write_line(line);
}

}  // namespace zelvo_provider_types
