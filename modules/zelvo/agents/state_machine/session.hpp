#pragma once

// The reply machine's view of a stored session for one turn, and the turn driver that runs the
// machine over it: the turn's entry hooks, the turn span's attributes and the turn's usage total.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message_metadata.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/services/utils.hpp"
#include "zelvo/hooks/plugin_hooks.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/usage_ledger.hpp"

namespace zelvo::agents {

class StateMachineSession final : public MachineSession {
 public:
  StateMachineSession(std::shared_ptr<session::SessionStore> store, std::string session_id,
                      session::PricingLookup pricing = {})
      : store_(std::move(store)), session_id_(std::move(session_id)), pricing_(std::move(pricing)) {}

  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<session::SessionStore>& store() const { return store_; }

  // The stored session, shared with the store's kept snapshot of it: reading it again after a
  // step costs no decoding, only the store's check that it is still what the database holds.
  boost::asio::awaitable<AgentResult<SessionPtr>> load_shared_snapshot();
  boost::asio::awaitable<AgentResult<Session>> load_session_snapshot();
  boost::asio::awaitable<AgentResult<Session>> reload_session_snapshot() override;
  boost::asio::awaitable<AgentResult<SessionPtr>> reload_shared_snapshot() override;
  // Stores the effects with the turn persistence; on success adds their usage to the total.
  boost::asio::awaitable<AgentResult<void>> store_effects(std::vector<StepEffect>& effects,
                                                          const StepContext& ctx) override;

  zelvo_provider_types::Usage usage() const;

 private:
  std::shared_ptr<session::SessionStore> store_;
  std::string session_id_;
  session::PricingLookup pricing_;
  // The latest snapshot without its conversation, for the persistence's session facts; holding
  // the conversation here would make the store copy it at every step.
  std::shared_ptr<const Session> record_;
  mutable std::mutex usage_mutex_;
  zelvo_provider_types::Usage usage_;
};

// Adds `add` to `total`: each count sums what is present; the total is the sum of the totals
// when either has one, else input plus output.
void accumulate_usage(zelvo_provider_types::Usage& total, const zelvo_provider_types::Usage& add);

// Records the input, output, cache-read and cache-write counts that are present on `span`.
void record_usage_attributes(const tracing::SpanPtr& span, const zelvo_provider_types::Usage& usage);

// Runs one turn: checks the stored conversation, runs the entry hooks of a fresh turn, records
// the turn span's attributes, runs the machine and records the turn's output and usage.
boost::asio::awaitable<AgentResult<Session>> machine_run_loop(StateMachineSession& session, ReplyMachine& machine,
                                                              const StepContext& ctx,
                                                              const hooks::PluginHooksPtr& hooks);
// The same, the final snapshot shared rather than copied.
boost::asio::awaitable<AgentResult<SessionPtr>> machine_run_shared_loop(StateMachineSession& session,
                                                                        ReplyMachine& machine, const StepContext& ctx,
                                                                        const hooks::PluginHooksPtr& hooks);

}  // namespace zelvo::agents
