#pragma once
// The page's calls into the client, shared by every web-view backend: a call arrives as JSON text
// {"method": name, "args": [...]}, runs the script handler on a worker thread (never the caller's),
// and its answer goes to a completion function on that worker thread, which the backend hands to
// its own UI thread before it answers the page.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "agent/gui/web_window.hpp"

namespace qox::gui {

// The answer to one call: the result as JSON text, or the failure's message.
struct BridgeAnswer {
  bool ok = false;
  std::string json;   // the result when ok ("null" for nothing)
  std::string error;  // the message when not ok
};

class ScriptBridge {
 public:
  using Done = std::function<void(BridgeAnswer)>;

  explicit ScriptBridge(ScriptHandler handler);
  // Waits up to `drain_seconds` (see close()) for calls still running.
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Takes one call from the page. `done` runs exactly once, on a worker thread, also for a message
  // that cannot be read (answered with its error, without calling the handler) and for a call
  // that arrives after close(); only when the system refuses every new thread is it answered
  // with that error on the caller's thread. Never blocks on a call and never throws.
  void call(const std::string& message, Done done);

  // Refuses further calls and waits up to `seconds` for the running ones. Calls still running
  // after that finish on their own threads; their answers still reach their `done`.
  void close(double seconds = 3.0);

  // Worker threads alive (busy or idle).
  std::size_t threads() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Reads a page message; throws std::invalid_argument with a message for the page when it is not
// an object with a text "method" and an optional array "args". Exposed for tests.
void parse_bridge_message(const std::string& message, std::string& method, Json& args);

// Dumps a result as compact JSON text; text that is not valid UTF-8 has U+FFFD in place of the
// bad bytes rather than failing the call.
std::string bridge_json_text(const Json& value);

}  // namespace qox::gui
