/*
 * Stores attribute values on spans under a mutex of their own and passes a span to the
 * process-wide end listener, if one is installed, when its last owner lets go. Readers get copies
 * of the attributes, so a result stays valid while other threads go on recording.
 */
#include "zelvo/tracing/span.hpp"

#include <utility>

namespace zelvo::tracing {

namespace {

std::mutex listener_mutex;
std::shared_ptr<const SpanEndListener> end_listener;

}  // namespace

void set_span_end_listener(SpanEndListener listener) {
  // An empty function becomes a null pointer, which the destructor takes as "no listener".
  auto installed = listener ? std::make_shared<const SpanEndListener>(std::move(listener)) : nullptr;
  std::lock_guard lock(listener_mutex);
  end_listener = std::move(installed);
}

Span::~Span() {
  std::shared_ptr<const SpanEndListener> listener;
  {
    std::lock_guard lock(listener_mutex);
    // Copies the pointer and calls after unlocking: the listener can then install another one or
    // end further spans without deadlock, and replacing it meanwhile does not destroy the function
    // being run.
    listener = end_listener;
  }
  if (listener) (*listener)(*this);
}

Span::Span(std::string name, std::initializer_list<std::string_view> fields, SpanPtr parent)
    : name_(std::move(name)), parent_(std::move(parent)) {
  for (auto f : fields) fields_.emplace(f);
}

Span::Span(std::string name, const std::set<std::string, std::less<>>& fields, SpanPtr parent)
    : name_(std::move(name)), fields_(fields), parent_(std::move(parent)) {}

void Span::record(std::string_view field, nlohmann::ordered_json value) {
  // Needs no lock, because fields_ does not change after construction.
  if (!declares(field)) return;
  std::lock_guard lock(mutex_);
  attributes_.insert_or_assign(std::string(field), std::move(value));
}

std::optional<nlohmann::ordered_json> Span::attribute(std::string_view field) const {
  std::lock_guard lock(mutex_);
  const auto found = attributes_.find(field);
  if (found == attributes_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, nlohmann::ordered_json, std::less<>> Span::attributes() const {
  std::lock_guard lock(mutex_);
  return attributes_;
}

}  // namespace zelvo::tracing
