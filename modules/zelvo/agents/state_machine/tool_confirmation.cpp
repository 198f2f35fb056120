#include "zelvo/agents/state_machine/tool_confirmation.hpp"

namespace zelvo::agents {

TurnPermit& TurnPermit::operator=(TurnPermit&& other) noexcept {
  if (this != &other) {
    if (entry_) entry_->release_permit();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

TurnPermit::~TurnPermit() {
  if (entry_) entry_->release_permit();
}

AgentResult<TurnPermit> ToolConfirmationEntry::try_begin_turn() {
  bool expected = false;
  if (closed_.load() || !permit_taken_.compare_exchange_strong(expected, true))
    return std::unexpected(AgentError{"session already has an active turn", AgentError::Kind::ActiveTurn});
  return TurnPermit(shared_from_this());
}

bool ToolConfirmationEntry::turn_in_progress() const { return closed_.load() || permit_taken_.load(); }

void ToolConfirmationEntry::close() { closed_.store(true); }

void ToolConfirmationEntry::release_permit() { permit_taken_.store(false); }

void ToolConfirmationEntry::clear() {
  zelvo_common::CancellationToken changed;
  {
    std::lock_guard lock(mutex_);
    requests_.clear();
    changed = std::exchange(changed_, zelvo_common::CancellationToken{});
  }
  changed.cancel();
}

void ToolConfirmationEntry::clear_extension_lease() {
  std::shared_ptr<ExtensionLease> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(lease_);
}

std::shared_ptr<ExtensionLease> ToolConfirmationEntry::extension_lease() const {
  std::lock_guard lock(mutex_);
  return lease_;
}

void ToolConfirmationEntry::set_extension_lease(std::shared_ptr<ExtensionLease> lease) {
  std::lock_guard lock(mutex_);
  lease_ = std::move(lease);
}

void ToolConfirmationEntry::track(std::string_view tool_request_id) {
  std::lock_guard lock(mutex_);
  requests_.try_emplace(std::string(tool_request_id), ConfirmationPending{});
}

AgentResult<void> ToolConfirmationEntry::answer(std::string_view tool_request_id, ConfirmationAnswered state) {
  zelvo_common::CancellationToken changed;
  {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(tool_request_id);
    if (found == requests_.end())
      return std::unexpected(AgentError{"tool confirmation request is no longer active"});
    if (std::holds_alternative<ConfirmationAnswered>(found->second))
      return std::unexpected(AgentError{"tool confirmation request was already answered"});
    found->second = std::move(state);
    changed = std::exchange(changed_, zelvo_common::CancellationToken{});
  }
  changed.cancel();
  return {};
}

std::optional<ConfirmationAnswered> ToolConfirmationEntry::decision(std::string_view tool_request_id) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(tool_request_id);
  if (found == requests_.end()) return std::nullopt;
  if (const auto* answered = std::get_if<ConfirmationAnswered>(&found->second)) return *answered;
  return std::nullopt;
}

bool ToolConfirmationEntry::is_pending(std::string_view tool_request_id) const {
  std::lock_guard lock(mutex_);
  return requests_.contains(tool_request_id);
}

TurnAnswersSnapshot ToolConfirmationEntry::turn_answers() const {
  std::lock_guard lock(mutex_);
  TurnAnswersSnapshot snapshot{TurnAnswers::ProviderOnly, changed_};
  if (requests_.empty()) snapshot.answers = TurnAnswers::Waiting;
  for (const auto& [id, state] : requests_) {
    const auto* answered = std::get_if<ConfirmationAnswered>(&state);
    if (!answered) {
      snapshot.answers = TurnAnswers::Waiting;
      break;
    }
    if (answered->permission) snapshot.answers = TurnAnswers::Resume;
  }
  return snapshot;
}

boost::asio::awaitable<std::optional<ConfirmationAnswered>> ToolConfirmationEntry::wait_for_answer(
    std::string tool_request_id, zelvo_common::CancellationToken cancel) {
  for (;;) {
    zelvo_common::CancellationToken changed;
    {
      std::lock_guard lock(mutex_);
      const auto found = requests_.find(tool_request_id);
      if (found == requests_.end()) co_return std::nullopt;
      if (const auto* answered = std::get_if<ConfirmationAnswered>(&found->second)) co_return *answered;
      changed = changed_;
    }
    auto woke = co_await zelvo_common::run_unless_cancelled(cancel, changed.cancelled());
    if (!woke) co_return std::nullopt;
  }
}

std::shared_ptr<ToolConfirmationEntry> ToolConfirmationCoordinator::for_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto& entry = sessions_[std::string(session_id)];
  if (!entry) entry = std::make_shared<ToolConfirmationEntry>();
  return entry;
}

void ToolConfirmationCoordinator::remove_session(std::string_view session_id) {
  std::shared_ptr<ToolConfirmationEntry> dropped;
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return;
  dropped = std::move(found->second);
  sessions_.erase(found);
}

bool ToolConfirmationCoordinator::turn_in_progress(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  return found != sessions_.end() && found->second->turn_in_progress();
}

}  // namespace zelvo::agents
