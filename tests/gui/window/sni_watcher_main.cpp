// qox-sni-watcher: a stand-in status area for the whole client's tests. It owns
// org.kde.StatusNotifierWatcher on the session bus, says a host is there, and prints
// "watching" once it does, then "registered SERVICE" for every status icon that registers, one
// line each, until it is ended (SIGTERM or SIGINT), which takes the name away as a status area
// that quits does.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "gui/window/sni_watcher.hpp"

namespace {
volatile sig_atomic_t stop = 0;
}

int main() {
  signal(SIGTERM, [](int) { stop = 1; });
  signal(SIGINT, [](int) { stop = 1; });
  try {
    qox::testing::StandInWatcher watcher;
    std::printf("watching\n");
    std::fflush(stdout);
    std::size_t told = 0;
    while (!stop) {
      const auto items = watcher.registered();
      for (; told < items.size(); ++told) std::printf("registered %s\n", items[told].c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qox-sni-watcher: %s\n", e.what());
    return 1;
  }
  return 0;
}
