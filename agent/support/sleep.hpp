#pragma once
// The scraper's one sleep. Tests replace it to record the requested durations without waiting.
// When the environment variable QOX_SLEEP_LOG names a file at the first sleep, the process
// records every requested duration there (one number per line) instead of sleeping: the
// end-to-end tests run real processes this way.
// Otherwise, when QOX_SLEEP_SCALE holds a number from 0 to 1, every sleep lasts that share of its
// duration (benchmarks of whole processes use it).
#include <functional>

namespace qox::support {

using SleepFunction = std::function<void(double seconds)>;

// Sleeps through the current sleep function.
void sleep_seconds(double seconds);
// Replaces the sleep function (process-wide); returns the previous one.
SleepFunction set_sleep_function(SleepFunction fn);

}  // namespace qox::support
