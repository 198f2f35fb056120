#include "zelvo/security/security_inspectors.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::security {

using agents::AgentResult;
using agents::InspectionResult;

namespace {

bool scanning_switched_on() {
  const auto& config = config::Config::global();
  if (auto forced = config.get_param<bool>("SECURITY_PROMPT_ENABLED_OVERRIDE")) return *forced;
  return config.get_param<bool>("SECURITY_PROMPT_ENABLED").value_or(false);
}

boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> no_findings() {
  co_return std::vector<InspectionResult>{};
}

}  // namespace

boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> SecurityInspector::inspect(
    std::string_view, std::span<const agents::ToolRequest>, std::span<const agents::Message>, config::ZelvoMode) const {
  return no_findings();
}

bool SecurityInspector::is_enabled() const {
  if (!scanning_switched_on()) return false;
  static std::once_flag warned;
  std::call_once(warned, [] { zelvo_common::log_target("zelvo::security")->warn("{}", kUnavailableWarning); });
  return true;
}

boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> EgressInspector::inspect(
    std::string_view, std::span<const agents::ToolRequest>, std::span<const agents::Message>, config::ZelvoMode) const {
  return no_findings();
}

boost::asio::awaitable<AgentResult<std::vector<InspectionResult>>> AdversaryInspector::inspect(
    std::string_view, std::span<const agents::ToolRequest>, std::span<const agents::Message>, config::ZelvoMode) const {
  return no_findings();
}

std::vector<std::unique_ptr<agents::ToolInspector>> security_inspectors() {
  std::vector<std::unique_ptr<agents::ToolInspector>> inspectors;
  inspectors.push_back(std::make_unique<SecurityInspector>());
  inspectors.push_back(std::make_unique<EgressInspector>());
  inspectors.push_back(std::make_unique<AdversaryInspector>());
  return inspectors;
}

}  // namespace zelvo::security
