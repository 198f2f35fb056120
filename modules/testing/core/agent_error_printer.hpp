/*
 * Writes an AgentError into GoogleTest's failure output. GoogleTest finds the overload by
 * argument-dependent lookup, which is why it sits in this namespace.
 */
#pragma once

// How a failing test shows an agent error: its kind, then its text.

#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

#include "zelvo/agents/agent_error.hpp"

namespace zelvo::agents {

inline void PrintTo(const AgentError& error, std::ostream* os) {
  // Stays as it is for Internal and for a value outside the enumerators. With no default case,
  // compilers can warn about a kind not handled here.
  std::string_view kind = "internal";
  switch (error.kind) {
    case AgentError::Kind::Internal:
      break;
    case AgentError::Kind::NotFound:
      kind = "not found";
      break;
    case AgentError::Kind::ActiveTurn:
      kind = "active turn";
      break;
    case AgentError::Kind::Cancelled:
      kind = "cancelled";
      break;
    case AgentError::Kind::Storage:
      kind = "storage";
      break;
    case AgentError::Kind::AuthRequired:
      kind = "authentication required";
      break;
  }
  *os << kind << ": " << ::testing::PrintToString(error.message);
}

}  // namespace zelvo::agents
