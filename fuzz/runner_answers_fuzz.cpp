// The cloud's answers as the Runner reads them: the heartbeat's poll interval and the task record,
// from any answer body (a body that is not JSON reaches them as no answer).
#include "agent/cloud_task.hpp"
#include "agent/heartbeat_answer.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = qox::fuzz::as_bytes(data, size);
  const qox::Json answer = qox::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    qox::answered_poll_interval(std::nullopt);
    return 0;
  }
  qox::answered_poll_interval(answer);
  const qox::CloudTaskReading reading = qox::read_cloud_task(answer);
  if (reading.task) {
    qox::Json{{"title", qox::feed_title(*reading.task)}}.dump();
    qox::missing_entry(*reading.task);
  }
  return 0;
}
