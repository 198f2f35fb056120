#pragma once

// The per-turn context block ("<turn-context>") that the reply machine adds to model requests,
// and the per-thread switch that turns it off. Runs that must not carry the block set the switch
// around their handlers (the executor adapter does this for every handler it runs, so a
// coroutine sees it at each resume); the system prompt then also leaves out its explanation.

#include <string_view>

namespace zelvo::agents {

inline constexpr std::string_view kTurnContextTag = "turn-context";

// Whether the block is switched off on the calling thread.
bool turn_context_disabled();

// Switches the block off (or on) on the calling thread for the guard's lifetime and restores
// the previous state afterwards, so guards nest.
class ScopedTurnContextSwitch {
 public:
  explicit ScopedTurnContextSwitch(bool disabled = true);
  ~ScopedTurnContextSwitch();
  ScopedTurnContextSwitch(const ScopedTurnContextSwitch&) = delete;
  ScopedTurnContextSwitch& operator=(const ScopedTurnContextSwitch&) = delete;

 private:
  bool previous_;
};

}  // namespace zelvo::agents
