/*
 * Hands each line to the installed sink, or to standard output when there is none; one mutex
 * guards the sink.
 */
#include "agent/support/narrate.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qox::support {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

NarrationSink& sink() {
  static NarrationSink s;
  return s;
}

}  // namespace

void narrate(std::string_view line) {
  NarrationSink s;
  {
    std::lock_guard lock(mutex());
    s = sink();
  }
  // Called on a copy with the mutex free, so a sink may itself call narrate or set_narration_sink.
  if (s) {
    s(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

NarrationSink set_narration_sink(NarrationSink s) {
  std::lock_guard lock(mutex());
  NarrationSink previous = sink();
  sink() = std::move(s);
  return previous;
}

}  // namespace qox::support
