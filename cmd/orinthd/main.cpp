// orinthd: hosts named item catalogs in memory and explains constraint
// queries against them over HTTP.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "resk/bigalloc.hpp"
#include "server/config/config.hpp"
#include "server/config/flags.hpp"
#include "server/base/log.hpp"
#include "server/api/server.hpp"

namespace {

std::string getenvString(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  resk::keepFreedMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = orinthd::parseFlags(args);
  if (parsed.exit) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.code;
  }
  const orinthd::Flags& flags = parsed.flags;

  if (flags.version) {
    std::printf("orinthd %s (commit %s)\n", std::string(orinthd::kVersion).c_str(),
                std::string(orinthd::kCommit).c_str());
    return 0;
  }

  // Signals are taken by one thread with sigwait: block them everywhere
  // before any other thread exists.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);   // stops the server as SIGTERM does
  sigaddset(&sigs, SIGUSR1);  // wakes the signal thread once Run has returned
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto log = std::make_shared<orinthd::Logger>();
  auto cfg = orinthd::LoadConfig(flags.config, getenvString);
  if (!cfg) {
    log->Error("config", {{"err", cfg.error()}});
    return 2;
  }
  if (!flags.addr.empty()) cfg->Addr = flags.addr;

  auto srv = orinthd::Server::New(std::move(*cfg), log);
  if (!srv) {
    log->Error("start", {{"err", srv.error()}});
    return 1;
  }

  // The first SIGINT, SIGTERM or SIGHUP stops the server; later ones are swallowed
  // until Run has returned.
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::thread signals([&stop, &returned, sigs] {
    int sig = 0;
    while (sigwait(&sigs, &sig) == 0) {
      if (sig == SIGUSR1) {
        if (returned.load()) return;
        continue;
      }
      stop.request_stop();
    }
  });

  auto result = (*srv)->Run(stop.get_token());

  returned.store(true);
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();

  if (!result) {
    log->Error("run", {{"err", result.error()}});
    // After a drain that timed out, handlers may still be running on the
    // server: it must outlive them, so it is left to the end of the process.
    (void)srv->release();
    return 1;
  }
  return 0;
}
