#pragma once

// A tracing span of the agent: a named unit of work with the attribute fields it declares up
// front. Recording a field the span does not declare does nothing, so callers may record freely
// and each span keeps only what its kind is meant to carry. Spans are shared between the task
// that opened them and the code that records on them, from any thread.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::tracing {

class Span;
using SpanPtr = std::shared_ptr<Span>;

class Span {
 public:
  Span(std::string name, std::initializer_list<std::string_view> fields, SpanPtr parent = nullptr);
  Span(std::string name, const std::set<std::string, std::less<>>& fields, SpanPtr parent = nullptr);
  // The span ends here: the installed end listener sees it once more.
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const std::string& name() const { return name_; }
  const SpanPtr& parent() const { return parent_; }
  bool declares(std::string_view field) const { return fields_.contains(field); }

  // Keeps the value when the field is declared; a later record of the same field replaces it.
  void record(std::string_view field, nlohmann::ordered_json value);
  std::optional<nlohmann::ordered_json> attribute(std::string_view field) const;
  std::map<std::string, nlohmann::ordered_json, std::less<>> attributes() const;

 private:
  std::string name_;
  std::set<std::string, std::less<>> fields_;
  SpanPtr parent_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::ordered_json, std::less<>> attributes_;
};

// Receives every span as it ends, with its final attributes; the observability layers export
// from here. Installing an empty function removes the listener.
using SpanEndListener = std::function<void(const Span&)>;
void set_span_end_listener(SpanEndListener listener);

// Records on `span` when there is one.
inline void record(const SpanPtr& span, std::string_view field, nlohmann::ordered_json value) {
  if (span) span->record(field, std::move(value));
}

}  // namespace zelvo::tracing
