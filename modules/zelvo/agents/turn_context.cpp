/*
 * Keeps the switch in a thread-local flag that a guard saves, sets and puts back, so guards must
 * end on their own thread, in reverse order.
 */
#include "zelvo/agents/turn_context.hpp"

namespace zelvo::agents {
namespace {

thread_local bool t_turn_context_disabled = false;

}  // namespace

bool turn_context_disabled() { return t_turn_context_disabled; }

ScopedTurnContextSwitch::ScopedTurnContextSwitch(bool disabled) : previous_(t_turn_context_disabled) {
  t_turn_context_disabled = disabled;
}

ScopedTurnContextSwitch::~ScopedTurnContextSwitch() { t_turn_context_disabled = previous_; }

}  // namespace zelvo::agents
