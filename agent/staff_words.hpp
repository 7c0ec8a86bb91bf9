#pragma once
// What went wrong, in the words staff read in the window's feed: a Chinese sentence that names the
// phone and says what to do. The technical text (the cloud's answer, adb's own output, the command
// line) stays beside it as the feed row's detail and in the log, never in place of the sentence.
#include <optional>
#include <string>

namespace qox {

// Why an exchange with the cloud failed, in a few words: "连不上服务器" for a refused or broken
// connection, "找不到这个服务器" for a host name that does not resolve, the cloud's own words when
// its answer explains itself in Chinese, "服务器上找不到采集服务" for a bare 404, and so on.
// `message` is the ServerError's text, `status` its answer's status.
std::string cloud_failure_words(const std::string& message, const std::optional<int>& status);

// A failed task as a sentence for staff: "手机 Mi 13 断开了：…" when adb lost the phone, "手机 Mi 13
// 没有及时回应：…" when a command timed out, the scraper's own Chinese sentence after the phone's
// name otherwise, and a plain sentence instead of any text that is not written for people (a
// command line, an English library message). `error` is the task's error text, `phone` the name
// staff know the phone by.
std::string task_failure_sentence(const std::string& error, const std::string& phone);

}  // namespace qox
