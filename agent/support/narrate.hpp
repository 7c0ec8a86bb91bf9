#pragma once
// The scraper's narration: one line at a time on standard output, flushed per line.
#include <functional>
#include <string_view>

namespace qox::support {

using NarrationSink = std::function<void(std::string_view line)>;

// Writes the line and a line break to standard output (or to the sink tests installed).
void narrate(std::string_view line);
// Replaces the sink (process-wide); returns the previous one. An empty function restores stdout.
NarrationSink set_narration_sink(NarrationSink sink);

}  // namespace qox::support
