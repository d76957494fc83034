// kilnsrv: the database server for remote sessions.
//
//   kilnsrv --config FILE [--listen ADDRESS] [--port N]
//   kilnsrv --hash-password [--iterations N]   (reads a password from standard input
//                                               and prints a user entry's salt and hash)
//
// Runs until SIGTERM or SIGINT, then stops every connection and exits 0.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "server/remote_server.h"
#include "server/server_config.h"
#include "server/server_login.h"
#include "server/server_password_hash.h"

namespace {

int PrintPasswordHash(std::uint32_t iterations) {
  std::string password;
  std::getline(std::cin, password);
  kiln::TServerPasswordRecord record = kiln::TServerPasswordHash::Make(password, iterations);
  kiln::WipeSecret(password);
  nlohmann::json entry = {{"salt", kiln::TServerPasswordHash::ToHex(record.salt)},
                          {"iterations", record.iterations},
                          {"hash", kiln::TServerPasswordHash::ToHex(record.digest)}};
  std::cout << entry.dump(2) << "\n";
  return 0;
}

// Blocks the stop signals in every thread (the server's threads inherit the mask)
// and waits for one here.
int ServeUntilSignal(kiln::TServerConfig config) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  kiln::TRemoteServer server(std::move(config), std::cout);
  server.Start();
  int received = 0;
  sigwait(&stop_signals, &received);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kilnsrv: database server for remote Kiln sessions"};
  std::string config_path;
  std::string listen;
  int port = -1;
  bool hash_password = false;
  std::uint32_t iterations = kiln::TServerPasswordHash::kIterations;
  auto* config_option = app.add_option("--config", config_path, "server configuration (JSON)")->check(CLI::ExistingFile);
  app.add_option("--listen", listen, "address to listen on (default: the configuration's, else 127.0.0.1)");
  app.add_option("--port", port, "port to listen on (default: the configuration's, else 12005)")->check(CLI::Range(0, 65535));
  auto* hash_option = app.add_flag("--hash-password", hash_password, "print salt and hash for a password read from stdin");
  app.add_option("--iterations", iterations, "iterations for --hash-password")->check(CLI::Range(1, 10000000));
  hash_option->excludes(config_option);
  CLI11_PARSE(app, argc, argv);

  try {
    if (hash_password) return PrintPasswordHash(iterations);
    if (config_path.empty()) {
      std::cerr << "kilnsrv: --config is required\n";
      return 2;
    }
    kiln::TServerConfig config = kiln::LoadServerConfig(config_path);
    if (!listen.empty()) config.listen_address = listen;
    if (port >= 0) config.port = static_cast<std::uint16_t>(port);
    return ServeUntilSignal(std::move(config));
  } catch (const std::exception& error) {
    std::cerr << "kilnsrv: " << error.what() << "\n";
    return 1;
  }
}
