#pragma once

// An operation that keeps its name and its place in the machine's order but has no work of its
// own in this build: it saves no state, offers no tools and never acts, so each step goes on to
// the next operation.

#include <string>
#include <string_view>

#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

class InactiveOperation final : public Operation {
 public:
  explicit InactiveOperation(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace zelvo::agents
