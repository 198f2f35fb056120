// A stand-in for the agent program in the tests of extension processes: it starts one stdio
// extension through the extension start, prints "ready <own pid>" once the extension runs (or
// "failed: <error>" and exits 1), then serves it until it is killed.
//
//   extension_host_probe <data dir> <program> <argument>...
//
// The data dir holds its configuration and sessions; nothing outside it is read or written.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/extension_start.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/session_store.hpp"

using namespace zelvo;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: extension_host_probe <data dir> <program> <argument>...\n");
    return 2;
  }
  const std::filesystem::path data(argv[1]);
  const auto secrets = data / "config" / "secrets.yaml";
  config::Config settings({data / "config" / "config.yaml"}, config::SecretStore::file(secrets), nullptr, secrets);

  agents::ExtensionManager::Options options;
  options.starter = agents::default_extension_starter();
  options.store = std::make_shared<session::SessionStore>(data);
  options.config = &settings;
  auto manager = std::make_shared<agents::ExtensionManager>(std::move(options));

  config::ExtensionConfig::Stdio stdio{.name = "probe", .cmd = argv[2]};
  for (int i = 3; i < argc; ++i) stdio.args.emplace_back(argv[i]);
  agents::ExtensionStartRequest request{
      .config = config::ExtensionConfig(std::move(stdio)),
      .key = "probe",
      .session_id = "probe-session",
      .scope = agents::InstanceScope{.working_dir = data, .container = std::nullopt},
      .manager = manager,
      .client = manager->get_client("probe-session"),
  };

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::shared_ptr<const agents::extension::StartedExtension> running;
  boost::asio::co_spawn(io, agents::start_extension(std::move(request)),
                        [&](std::exception_ptr failure, agents::extension::StartOutcome outcome) {
                          if (failure) {
                            std::printf("failed: the start threw\n");
                            std::exit(1);
                          }
                          if (auto* started = std::get_if<0>(&outcome)) {
                            running = *started;
                            std::printf("ready %d\n", static_cast<int>(::getpid()));
                            std::fflush(stdout);
                            return;
                          }
                          if (auto* error = std::get_if<agents::extension::ExtensionError>(&outcome)) {
                            std::printf("failed: %s\n", error->display().c_str());
                          } else {
                            std::printf("failed: declined\n");
                          }
                          std::fflush(stdout);
                          std::exit(1);
                        });
  io.run();
  return 0;
}
