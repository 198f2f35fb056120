/*
 * Returns the chain's head as owned objects in the order they are pushed; both shared pointers are
 * moved, since the last inspector built is their one user here.
 */
#include "zelvo/security/security_inspectors.hpp"

namespace zelvo::security {

std::vector<std::unique_ptr<agents::ToolInspector>> security_inspectors(
    std::shared_ptr<session::SessionStore> store, std::shared_ptr<agents::ProviderManager> providers) {
  std::vector<std::unique_ptr<agents::ToolInspector>> inspectors;
  inspectors.push_back(std::make_unique<SecurityInspector>());
  inspectors.push_back(std::make_unique<EgressInspector>());
  inspectors.push_back(std::make_unique<AdversaryInspector>(std::move(store), std::move(providers)));
  return inspectors;
}

}  // namespace zelvo::security
