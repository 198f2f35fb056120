#pragma once

// The configuration-option work with the operations it runs spelled out: the change of the option
// and the build of the session's configuration-options update. set_config_option_work runs it with
// set_session_config_option and build_config_options_update.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zelvo-acp/protocol_records.hpp"
#include "zelvo/acp/server/acp_error.hpp"
#include "zelvo/acp/server/config_options.hpp"
#include "zelvo/acp/server/dispatch/session_work.hpp"

namespace zelvo::acp {

using ConfigOptionChange = std::function<boost::asio::awaitable<AcpResult<zelvo_acp::SetSessionConfigOptionResponse>>(
    std::shared_ptr<AcpServer> server, std::string session_id, std::string config_id,
    zelvo_acp::SessionConfigOptionValue value)>;

struct ConfigOptionWorkSteps {
  ConfigOptionChange change;
  ConfigUpdateBuilder build_update;
};

boost::asio::awaitable<NotifyingWorkResult<zelvo_acp::SetSessionConfigOptionResponse>> run_config_option_work(
    ConfigOptionWorkSteps steps, std::shared_ptr<AcpServer> agent, zelvo_acp::SetSessionConfigOptionRequest request,
    ConnectionContext connection);

}  // namespace zelvo::acp
