// OrvexClient against real HTTP(S) servers on 127.0.0.1.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "agent/client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/support/process.hpp"
#include "agent/support/text.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// LocalServer fills this by position in a braced push_back, so the field order here must match the
// order there.
struct Seen {
  std::string method;
  std::string target;  // raw request target, before any decoding
  std::string path;    // decoded path
  std::string body;
  httplib::Headers headers;
  // The client's source port. Requests with equal ports came over the same TCP connection, which
  // is how the reuse test tells.
  int remote_port = -1;
};

// An HTTP(S) server on a free port of 127.0.0.1 that records every request and lets `handler`
// answer it.
class LocalServer {
 public:
  // A null `server` means plain HTTP; the HTTPS test passes an SSLServer instead. The thread is
  // started in the body, after all members are constructed, so the mutex, the condition variable
  // and `seen_` exist before the first request can arrive.
  explicit LocalServer(Handler handler, std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()),
        handler_(std::move(handler)) {
    // Records first and answers second, so a request shows up in seen() even while its handler is
    // still stalling. The lock ends before the handler runs because a handler may call hold(),
    // which takes the same mutex.
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.path, req.body, req.headers, req.remote_port});
      }
      handler_(req, res);
    };
    // The pattern matches every path, so a test sees whatever target the client built, even a
    // wrong one. Only GET and POST are recorded.
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    // Binding happens on the calling thread, so `port_` is known and url() works as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), so it needs a thread of its own.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is ignored until the server runs, so a short test could otherwise never end.
    while (!server_->is_running()) std::this_thread::yield();
  }

  // The order matters: release() first wakes any handler parked in hold(), otherwise shutting down
  // would wait out its full time. The join comes last and keeps the members alive until the
  // listening thread has finished with them.
  ~LocalServer() {
    release();
    server_->stop();
    thread_.join();
  }

  // `path` is appended unchanged and must bring its own leading slash. `scheme` has to match the
  // kind of server given to the constructor.
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy taken under the lock, so a test can index and iterate while server threads may
  // still append.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Blocks a handler until the server is torn down (or `seconds` pass).
  void hold(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups, and also a release() that came first: the flag stays
    // set, so a late hold() returns at once.
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return released_; });
  }

 private:
  void release() {
    {
      // Setting the flag under the mutex keeps the change from falling between a waiter's check of
      // the predicate and its going to sleep, which would lose the wake-up.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::unique_ptr<httplib::Server> server_;
  Handler handler_;
  int port_ = -1;
  std::thread thread_;
  // Guards `seen_` and `released_`. Mutable because the const seen() has to lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

// Builds a handler that gives the same answer to every request. The values are captured by copy,
// since the handler outlives this call. With an empty body no content is set, so `type` is ignored
// and an empty string will do for it.
Handler answer(int status, std::string body = "", std::string type = "application/json") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, type.c_str());
  };
}

// The message of the exception `call` throws, which must be of type E.
template <class E>
std::string message_of(const std::function<void()>& call) {
  // All outcomes become text, so one EXPECT_EQ on the result checks both type and message, and a
  // mismatch prints what was really thrown. A class derived from E also counts as E.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

TEST(OrvexClient, TrailingSlashesOfTheBaseUrlAreDropped) {
  LocalServer server(answer(200, R"({"poll_interval_seconds": 15})"));
  for (const char* suffix : {"/api", "/api/", "/api///"}) {
    OrvexClient client(server.url(suffix), "tok");
    EXPECT_EQ(client.base_url(), server.url("/api")) << suffix;
    const auto answer = client.heartbeat(Json{{"version", "0.2.2"}});
    ASSERT_TRUE(answer) << suffix;
    EXPECT_EQ((*answer)["poll_interval_seconds"], 15) << suffix;
    // The target is compared raw, so a slash left over from the base URL would show up as
    // "/api//agent/heartbeat".
    EXPECT_EQ(server.seen().back().target, "/api/agent/heartbeat") << suffix;
  }
}

TEST(OrvexClient, EveryRequestCarriesTokenUserAgentAndJsonBody) {
  LocalServer server(answer(200, R"({"ok": true})"));
  OrvexClient client(server.url("/api"), "qox_abc");
  client.heartbeat(Json{{"version", "0.2.2"}, {"devices", Json::array()}, {"last_error", nullptr}});
  client.push_result("r1", Json{{"device_serial", "SER"}, {"note", "价格"}});

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "POST");
    // A missing header reads as the empty default and fails the comparison. The std::string on the
    // expected side makes this compare text, not pointers.
    EXPECT_EQ(httplib::detail::get_header_value(req.headers, "X-Agent-Token", 0, ""), std::string("qox_abc"));
    EXPECT_EQ(httplib::detail::get_header_value(req.headers, "User-Agent", 0, ""),
              std::string("quillmere-orvex-agent"));
    EXPECT_EQ(httplib::detail::get_header_value(req.headers, "Content-Type", 0, ""),
              std::string("application/json"));
  }
  // Compared as parsed JSON, so key order and spacing do not matter here; the next body is
  // compared byte for byte because its encoding is the point.
  EXPECT_EQ(Json::parse(seen[0].body),
            (Json{{"version", "0.2.2"}, {"devices", Json::array()}, {"last_error", nullptr}}));
  EXPECT_EQ(seen[1].target, "/api/agent/runs/r1/result");
  EXPECT_EQ(seen[1].body, R"({"device_serial":"SER","note":"价格"})");  // UTF-8, not \u escapes
}

TEST(OrvexClient, ConnectionIsReusedBetweenRequests) {
  LocalServer server(answer(200, "{}"));
  OrvexClient client(server.url("/api"), "tok");
  client.heartbeat(Json::object());
  client.next_task();
  client.push_failure("r", Json::object());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // One GET between two POSTs to other endpoints: the same source port throughout means neither
  // method nor path makes the client open a new connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  const char* type;
  bool rejected;  // AgentRejected, else ServerError
  std::string message;
};

// The opening is 27 bytes and each paragraph 28 bytes but only 14 characters, so the loop stops
// after 71 paragraphs at 2015 bytes. Cutting at 300 characters keeps 574 bytes, so a cut that
// counted bytes would give a visibly different message.
std::string long_html() {
  std::string html = "<!DOCTYPE html><html><body>";
  while (html.size() < 2000) html += "<p>服务器内部错误</p>";
  return html + "</body></html>";
}

TEST(OrvexClient, ErrorAnswersMapToTheTwoErrorKinds) {
  const std::string html = long_html();
  // Two message shapes are expected. The refusals (401, 403, 426) carry the bare detail; the other
  // statuses put the number and a space in front, which is why an empty 404 reads "404 " with a
  // trailing space. A 200 can fail too, because heartbeat() has to parse its answer.
  const std::vector<ErrorCase> cases = {
      {"401 with detail", 401, R"({"detail": "令牌无效"})", "application/json", true, "令牌无效"},
      {"426 with detail", 426, R"({"detail": "版本过低，请升级"})", "application/json", true,
       "版本过低，请升级"},
      {"403 empty", 403, "", "", true, ""},
      {"401 object without detail", 401, R"({"error":"x"})", "application/json", true, R"({"error":"x"})"},
      // 300 characters, not bytes: the HTML is mostly three-byte characters.
      {"500 html", 500, html, "text/html", false, "500 " + support::char_prefix(html, 300)},
      {"404 empty", 404, "", "", false, "404 "},
      {"array body", 400, R"(["a", "b"])", "application/json", false, R"(400 ["a", "b"])"},
      {"non-text detail", 422, R"({"detail": [{"msg": "缺少字段"}]})", "application/json", false,
       R"(422 [{"msg":"缺少字段"}])"},
      {"null detail", 409, R"({"detail": null})", "application/json", false, "409 null"},
      {"plain text", 502, "Bad Gateway", "text/plain", false, "502 Bad Gateway"},
      {"non-json success", 200, "<html>ok</html>", "text/html", false, "200 云端回复无法解析"},
      // A redirect is not followed and is no acceptance either.
      {"redirect", 302, "moved", "text/plain", false, "302 moved"},
      {"redirect with json", 307, R"({"detail": "去别处"})", "application/json", false, "307 去别处"},
  };
  for (const auto& c : cases) {
    LocalServer server(answer(c.status, c.body, c.type));
    OrvexClient client(server.url("/api"), "tok");
    const auto call = [&] { client.heartbeat(Json::object()); };
    // The exception type is a template argument, so it must be picked by branch. If the client
    // throws the other kind, the text starts with "wrong exception type" and the comparison fails.
    const std::string got = c.rejected ? message_of<AgentRejected>(call) : message_of<ServerError>(call);
    EXPECT_EQ(got, c.message) << c.name;
  }
}

TEST(OrvexClient, PostingIgnoresTheAnswerBodyOfAcceptedRecords) {
  // The record is stored either way; a text acknowledgement must not make it look lost.
  LocalServer server(answer(200, "OK", "text/plain"));
  OrvexClient client(server.url("/api"), "tok");
  // The same kind of answer makes heartbeat() throw, as the "non-json success" case above shows;
  // the three push calls only need the status.
  EXPECT_NO_THROW(client.push_result("r", Json::object()));
  EXPECT_NO_THROW(client.push_failure("r", Json::object()));
  EXPECT_NO_THROW(client.push_product_image("r", "jpeg"));
}

TEST(OrvexClient, EmptyAnswersMeanNoTask) {
  // Besides a missing body, every empty or false-like JSON value counts as "nothing to do",
  // including 0, false and the empty string. None of them may surface as a task or as an error.
  const std::vector<std::pair<int, std::string>> empty = {
      {204, ""},   {200, ""},     {200, "null"}, {200, "{}"},
      {200, "[]"}, {200, "\"\""}, {200, "0"},    {200, "false"},
  };
  for (const auto& [status, body] : empty) {
    LocalServer server(answer(status, body));
    OrvexClient client(server.url("/api"), "tok");
    EXPECT_FALSE(client.next_task()) << status << " " << body;
    // Each case has a fresh server, so index 0 is the request just made.
    EXPECT_EQ(server.seen().at(0).method, "GET");
    EXPECT_EQ(server.seen().at(0).target, "/api/agent/tasks/next");
  }
  // The counterpart: an object with content must come through as a task, so the loop above cannot
  // pass merely because next_task() returns nothing for everything.
  LocalServer server(answer(200, R"({"run_id": "r1", "entry_type": "deeplink", "entry_value": "123"})"));
  OrvexClient client(server.url("/api"), "tok");
  const auto task = client.next_task();
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)["run_id"], "r1");

  LocalServer no_content(answer(204));
  OrvexClient heartbeat_client(no_content.url("/api"), "tok");
  EXPECT_FALSE(heartbeat_client.heartbeat(Json::object()));
}

TEST(OrvexClient, RedirectsAreErrorsAndNotFollowed) {
  LocalServer server([](const httplib::Request& req, httplib::Response& res) {
    // If the client followed the redirect it would land here, get a 200 and throw nothing, so both
    // message checks below would fail.
    if (req.path == "/elsewhere") {
      res.set_content(R"({"followed": true})", "application/json");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/elsewhere");
    res.set_content(R"({"moved": true})", "application/json");
  });
  OrvexClient client(server.url("/api"), "tok");
  EXPECT_EQ(message_of<ServerError>([&] { client.push_result("r", Json::object()); }),
            R"(302 {"moved": true})");
  EXPECT_EQ(message_of<ServerError>([&] { client.heartbeat(Json::object()); }), R"(302 {"moved": true})");
  // One request per call. A followed redirect would have added a record for "/elsewhere".
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST(OrvexClient, ErrorsCarryTheirStatusAndWhetherARetryCanHelp) {
  // Among these statuses the 4xx answers are permanent except 408 and 429, where the same request
  // may succeed later. Server errors and the redirect are not permanent either, so the caller can
  // try again.
  struct Case {
    int status;
    bool permanent;
  } cases[] = {{400, true},  {404, true},  {409, true},  {410, true},  {413, true}, {422, true},
               {408, false}, {429, false}, {500, false}, {502, false}, {302, false}};
  for (const auto& c : cases) {
    LocalServer server(answer(c.status, "x", "text/plain"));
    OrvexClient client(server.url("/api"), "tok");
    try {
      client.push_failure("r", Json::object());
      // Reached only when the call did not throw. It marks the test failed but lets the remaining
      // statuses run.
      ADD_FAILURE() << c.status << " accepted";
    } catch (const ServerError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.permanent(), c.permanent) << c.status;
    }
  }
  // These statuses must arrive as AgentRejected. A ServerError would not be caught here and would
  // fail the test.
  for (int status : {401, 403, 426}) {
    LocalServer server(answer(status, "x", "text/plain"));
    OrvexClient client(server.url("/api"), "tok");
    try {
      client.next_task();
      ADD_FAILURE() << status << " accepted";
    } catch (const AgentRejected& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
  // A transport failure has no status and is never a refusal.
  OrvexClient nowhere("http://127.0.0.1:1/api", "tok");
  try {
    nowhere.heartbeat(Json::object());
  } catch (const ServerError& e) {
    // No answer came, so the status is empty, not zero, and a retry remains worthwhile.
    EXPECT_FALSE(e.status());
    EXPECT_FALSE(e.permanent());
  }
}

TEST(OrvexClient, RunIdIsOnePercentEncodedPathSegment) {
  struct Case {
    std::string run_id;
    std::string segment;
  };
  // Letters, digits and "-_.~" stay as they are. Everything else is escaped byte by byte in UTF-8,
  // so the two characters of "运行" become six escapes. "." and ".." are escaped although dots are
  // otherwise kept, because as plain path segments they would mean "here" and "one level up" and
  // change the endpoint.
  const std::vector<Case> cases = {
      {"run-1_a.b~c", "run-1_a.b~c"}, {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"}, {"..", "%2E%2E"},  {".", "%2E"},
      {"with space", "with%20space"}, {"运行", "%E8%BF%90%E8%A1%8C"},     {"a\\b", "a%5Cb"},
  };
  LocalServer server(answer(200, "{}"));
  OrvexClient client(server.url("/api/"), "tok");
  for (const auto& c : cases) {
    client.push_result(c.run_id, Json::object());
    client.push_failure(c.run_id, Json::object());
    client.push_product_image(c.run_id, "x");
    // One server serves all cases, so the records pile up; the last three belong to the current
    // run id, in the order of the calls above.
    const auto seen = server.seen();
    ASSERT_GE(seen.size(), 3u);
    const std::string prefix = "/api/agent/runs/" + c.segment + "/";
    EXPECT_EQ(seen[seen.size() - 3].target, prefix + "result") << c.run_id;
    EXPECT_EQ(seen[seen.size() - 2].target, prefix + "failed") << c.run_id;
    // The raw target is what matters here: the decoded path would look right even if "/" had gone
    // out unescaped.
    EXPECT_EQ(seen[seen.size() - 1].target, prefix + "image") << c.run_id;
    // The server reads back exactly the run id.
    EXPECT_EQ(httplib::detail::decode_url(c.segment, false), c.run_id);
  }
}

TEST(OrvexClient, ImageGoesAsRawJpegWithTheUsualHeaders) {
  LocalServer server(answer(200));
  OrvexClient client(server.url("/api"), "qox_tok");
  // The explicit length is needed because the data holds zero bytes; built from the bare literal,
  // the string would end after its first four bytes.
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\xff\xd9", 15);
  client.push_product_image("r9", jpeg);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/agent/runs/r9/image");
  // std::string compares by length and content, so a body cut at a zero byte would fail.
  EXPECT_EQ(seen[0].body, jpeg);
  EXPECT_EQ(httplib::detail::get_header_value(seen[0].headers, "Content-Type", 0, ""),
            std::string("image/jpeg"));
  EXPECT_EQ(httplib::detail::get_header_value(seen[0].headers, "X-Agent-Token", 0, ""),
            std::string("qox_tok"));
  EXPECT_EQ(httplib::detail::get_header_value(seen[0].headers, "User-Agent", 0, ""),
            std::string("quillmere-orvex-agent"));
}

TEST(OrvexClient, TokenTextIsSentAsIsAndControlCharactersNeverLeaveTheNode) {
  LocalServer server(answer(200, "{}"));
  {
    // Spaces and non-ASCII text are allowed in a token and must reach the server byte for byte.
    OrvexClient client(server.url("/api"), "qox 令牌 token");
    client.heartbeat(Json::object());
    EXPECT_EQ(httplib::detail::get_header_value(server.seen().at(0).headers, "X-Agent-Token", 0, ""),
              std::string("qox 令牌 token"));
  }
  // A line break inside a header value would start a new header line. The zero byte needs an
  // explicit length to get into the string at all, and 0x7f is a control character although it
  // lies above the printable range.
  const std::vector<std::string> unusable = {"abc\r\nX-Injected: 1", "abc\n", std::string("ab\0c", 4),
                                             "a\x7f"};
  for (const auto& token : unusable) {
    // Constructing the client with such a token works; the refusal comes with the first request,
    // as AgentRejected without any answer from the server.
    OrvexClient client(server.url("/api"), token);
    EXPECT_EQ(message_of<AgentRejected>([&] { client.heartbeat(Json::object()); }),
              "令牌含有换行等控制字符，无法使用");
  }
  // Still only the request of the first client: the unusable tokens were refused before anything
  // was sent.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(TokenProblem, ControlCharactersAndOverlongTokensAreRefused) {
  // The prefix is five bytes, so this token is exactly MAX_TOKEN_BYTES long and still accepted.
  // The last check below uses one byte more and is refused. A false result means there is no
  // problem.
  EXPECT_FALSE(token_problem("qoxn_" + std::string(MAX_TOKEN_BYTES - 5, 'a')));
  EXPECT_FALSE(token_problem("qoxn_令牌 with space"));
  for (const std::string& token :
       {std::string("qoxn_a\nb"), std::string("qoxn_a\tb"), std::string("qoxn_a\0b", 8),
        std::string("qoxn_\x1b[2J"), std::string("qoxn_\x7f")})
    EXPECT_EQ(token_problem(token), "令牌里有换行、制表符等控制字符，请重新复制令牌") << token;
  EXPECT_EQ(token_problem("qoxn_" + std::string(MAX_TOKEN_BYTES - 4, 'a')),
            "令牌太长（超过 512 个字符），请只粘贴令牌本身");
}

TEST(RetryAfter, SecondsOrAnHttpDateClampedToTheCap) {
  const std::time_t now = 1445412420;  // 60 s before Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    const char* value;
    std::optional<double> seconds;
  };
  // Zero and nullopt are different answers: "0" and a date in the past mean no wait is left,
  // nullopt means the value could not be read as a wait. Blanks around the number are ignored. The
  // twenty-digit value does not fit into 64 bits and must still end at the cap, not wrap or count
  // as unreadable.
  const std::vector<Case> cases = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"301", MAX_RETRY_AFTER_SECONDS},
      {"99999999999999999999", MAX_RETRY_AFTER_SECONDS},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},  // already past
      {"Thu, 22 Oct 2015 07:28:00 GMT", MAX_RETRY_AFTER_SECONDS},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  // The current time is passed in, so the date cases do not depend on the real clock.
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value, now), c.seconds) << c.value;
}

TEST(OrvexClient, RetryAfterHoldsBackThatEndpointForTheTimeAsked) {
  // Atomic because the handler counts on a server thread while the test reads it here.
  std::atomic<int> next_calls{0};
  LocalServer server([&](const httplib::Request& req, httplib::Response& res) {
    // The path is tested first, so heartbeats do not count. The first task request gets the 429;
    // later ones fall through to the 204 at the end.
    if (req.path.ends_with("/tasks/next") && next_calls++ == 0) {
      res.status = 429;
      res.set_header("Retry-After", "120");
      res.set_content("{\"detail\":\"慢点\"}", "application/json");
      return;
    }
    if (req.path.ends_with("/heartbeat")) {
      res.status = 503;
      res.set_header("retry-after", "soon");  // not a wait: the next heartbeat goes out as usual
      return;
    }
    res.status = 204;
  });
  // The client reads this variable through set_clock(), so time moves only when the test moves it.
  // The 429 arrives at 5000 and asks for 120 s, which holds the endpoint until 5120.
  double now = 5000;
  OrvexClient client(server.url("/api"), "tok");
  client.set_clock([&] { return now; });
  EXPECT_EQ(message_of<ServerError>([&] { client.next_task(); }), "429 慢点");
  now += 10;
  try {
    client.next_task();
    ADD_FAILURE() << "no exception";
  } catch (const ServerError& e) {
    // At 5010 there are 110 of the 120 seconds left. This text is made by the client itself, and
    // it keeps the 429 so that callers treat it like the server's own answer.
    EXPECT_STREQ(e.what(), "429 云端要求 110 秒后再试");
    EXPECT_EQ(e.status(), 429);
    EXPECT_FALSE(e.permanent());
  }
  EXPECT_EQ(next_calls.load(), 1);  // held back, not sent
  // Other endpoints are not held back.
  EXPECT_EQ(message_of<ServerError>([&] { client.heartbeat(Json::object()); }), "503 ");
  // The second call gets the server's 503 again and not a "wait" message, so the unreadable
  // Retry-After caused no hold.
  EXPECT_EQ(message_of<ServerError>([&] { client.heartbeat(Json::object()); }), "503 ");
  // 5121 is just past the end of the hold at 5120, so the request goes out again and meets the
  // 204.
  now += 111;
  EXPECT_FALSE(client.next_task());
  EXPECT_EQ(next_calls.load(), 2);
}

TEST(OrvexClient, TransportFailuresNameTheirKind) {
  // A port that nothing listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api";

  struct Case {
    std::string url;
    std::string message;
  };
  // Bad addresses are reported like network trouble, as a ServerError from the request. The
  // constructor, which runs outside message_of(), must accept them.
  const std::vector<Case> cases = {
      {refused, "无法连接云端（ConnectionRefused）"},
      {"ftp://127.0.0.1/api", "无法连接云端（UnsupportedScheme）"},
      {"file:///etc/passwd", "无法连接云端（UnsupportedScheme）"},
      {"not a url", "无法连接云端（InvalidUrl）"},
  };
  for (const auto& c : cases) {
    OrvexClient client(c.url, "tok");
    EXPECT_EQ(message_of<ServerError>([&] { client.next_task(); }), c.message) << c.url;
  }

  LocalServer server(answer(200, "{}"));
  OrvexClient client(server.url("/api"), "tok");
  client.close();
  EXPECT_EQ(message_of<ServerError>([&] { client.next_task(); }), "无法连接云端（ClientClosed）");
  // After close() the client fails by itself, without contacting the server.
  EXPECT_TRUE(server.seen().empty());
}

TEST(OrvexClient, StalledAnswerTimesOut) {
  // Declared before it is assigned because the handler has to reach the server it runs in. The
  // handler only runs once a request arrives, and by then the pointer is set.
  std::unique_ptr<LocalServer> server;
  server = std::make_unique<LocalServer>([&](const httplib::Request&, httplib::Response& res) {
    server->hold(30);
    res.set_content("{}", "application/json");
  });
  // Far shorter than the 30 s hold, so the client's limit decides the outcome. The server's
  // destructor then frees the waiting handler.
  OrvexClient client(server->url("/api"), "tok", true, /*timeout_seconds=*/0.5);
  EXPECT_EQ(message_of<ServerError>([&] { client.heartbeat(Json::object()); }), "无法连接云端（Timeout）");
}

TEST(OrvexClient, EndlessAnswerIsCutAtItsCap) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again and again until it signals the end or returns false. This
    // one never signals the end; it stops when write() fails because the client has hung up.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, ' ');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  OrvexClient client(server.url("/api"), "tok");
  EXPECT_EQ(message_of<ServerError>([&] { client.heartbeat(Json::object()); }),
            "无法连接云端（AnswerTooLarge）");
  // The client is still usable afterwards.
  LocalServer fine(answer(200, "{}"));
  OrvexClient again(fine.url("/api"), "tok");
  EXPECT_NO_THROW(again.next_task());
}

TEST(OrvexClient, TricklingAnswerEndsAtTheOverallLimit) {
  // One byte now and then never stalls for the stall limit, but the whole request has a limit.
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      // 50 ms between bytes is well under the 0.3 s limit, so a timeout that restarts with each
      // byte would never fire.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write(" ", 1);
    });
  });
  OrvexClient client(server.url("/api"), "tok", true, /*timeout_seconds=*/0.3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of<ServerError>([&] { client.heartbeat(Json::object()); }), "无法连接云端（Timeout）");
  // A loose bound on purpose: it proves that the request ends without tying the test to the exact
  // limit or to a fast machine. The steady clock is immune to changes of the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(OrvexClient, AStopGivesUpARequestWaitingOnTheNetwork) {
  // Set on a server thread and polled by the client's cancel check, hence atomic.
  std::atomic<bool> stopping{false};
  std::unique_ptr<LocalServer> server;
  server = std::make_unique<LocalServer>([&](const httplib::Request&, httplib::Response& res) {
    stopping = true;  // the node is told to stop while the cloud keeps it waiting
    server->hold(30);
    res.set_content("{}", "application/json");
  });
  OrvexClient client(server->url("/api"), "tok");
  client.set_cancel_check([&] { return stopping.load(); });
  // A cancelled request has its own exception type, so it is not mistaken for a ServerError.
  EXPECT_THROW(client.heartbeat(Json::object()), RequestCancelled);
  // Once stopping, nothing more goes out.
  EXPECT_THROW(client.next_task(), RequestCancelled);
  // Only the heartbeat reached the server; the task request was cancelled before it was sent.
  EXPECT_EQ(server->seen().size(), 1u);
}

// Bytes a plain TCP listener on 127.0.0.1 received from one connection.
class RawListener {
 public:
  // The socket is already listening when the thread starts, so a client can connect as soon as the
  // constructor returns.
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      // Takes a single connection. A failed accept(), as when the destructor shuts the socket
      // down, ends the thread and leaves `received_` empty.
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      // One read is enough, since only the first bytes the client sends are of interest. Zero or a
      // negative count means nothing came and is not stored.
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n > 0) received_.assign(buf, static_cast<std::size_t>(n));
      ::close(conn);  // no answer: whatever the client spoke, it gets nothing back
    });
  }
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Waits until the one connection has been handled, so call it only after a client has connected.
  // The join also makes `received_` visible to this thread without a mutex; the joinable() check
  // allows repeated calls.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(OrvexClient, AnAddressWithoutSchemeMeansHttpsSoTheTokenNeverGoesOutInTheClear) {
  // An address without a scheme gets https, an explicit http is kept, and trailing slashes go in
  // the same step.
  EXPECT_EQ(normalize_server_url("127.0.0.1:8443/api/"), "https://127.0.0.1:8443/api");
  EXPECT_EQ(normalize_server_url("cloud.example/api"), "https://cloud.example/api");
  EXPECT_EQ(normalize_server_url("http://cloud.example/api"), "http://cloud.example/api");

  RawListener plain;
  OrvexClient client("127.0.0.1:" + std::to_string(plain.port()) + "/api", "secret-token");
  EXPECT_EQ(client.base_url(), "https://127.0.0.1:" + std::to_string(plain.port()) + "/api");
  // The listener closes without answering, so the TLS handshake cannot complete.
  EXPECT_THROW(client.heartbeat(Json::object()), ServerError);
  const std::string bytes = plain.received();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], '\x16');  // a TLS handshake record, not an HTTP request line
  EXPECT_EQ(bytes.find("secret-token"), std::string::npos);
  EXPECT_EQ(bytes.find("X-Agent-Token"), std::string::npos);
}

TEST(DetailText, CutsCharactersAndReadsOnlyObjectDetails) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  // 300 characters are 900 bytes. The "long detail" case sends 302 of them and must get exactly
  // these back, so the limit counts characters and does not split one.
  const std::string chinese300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "错";
    return s;
  }();
  // Only an object's "detail" is unpacked. Other bodies are kept as text, so a JSON string keeps
  // its quotes. A byte that is not UTF-8 becomes U+FFFD, the three bytes EF BF BD.
  const std::vector<Case> cases = {
      {"text detail", R"({"detail": "令牌无效", "other": 1})", "令牌无效"},
      {"long detail", "{\"detail\": \"" + chinese300 + "错错\"}", chinese300},
      {"number detail", R"({"detail": 5})", "5"},
      {"object without detail", R"({"x": 1})", R"({"x": 1})"},
      {"string body", R"("just text")", R"("just text")"},
      {"empty", "", ""},
      {"invalid utf-8", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_text(c.body), c.detail) << c.name;
}

// A self-signed certificate for 127.0.0.1, made with the openssl program.
struct SelfSigned {
  // Must stay the first member: `cert` and `key` are initialised from its path.
  testing::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  SelfSigned() {
    // The key is written without a passphrase so the server can load it unattended. The address is
    // also given as a subjectAltName, the field in which TLS clients look for an IP address.
    const auto result =
        support::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                              "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                             {.timeout_seconds = 60});
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
};

TEST(OrvexClient, HttpsWithSelfSignedCertificate) {
  SelfSigned cert;
  LocalServer server(answer(200, R"({"poll_interval_seconds": 10})"),
                     std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str()));
  {
    // Verification is on by default. It fails before a request is sent, and the message names the
    // certificate as the cause.
    OrvexClient verifying(server.url("/api", "https"), "tok");
    EXPECT_EQ(message_of<ServerError>([&] { verifying.heartbeat(Json::object()); }),
              "无法连接云端（CertificateError）");
  }
  // The same server and certificate; only the flag differs, so the flag alone accounts for the
  // success.
  OrvexClient insecure(server.url("/api", "https"), "tok", /*verify_tls=*/false);
  const auto answer = insecure.heartbeat(Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["poll_interval_seconds"], 10);
  EXPECT_EQ(httplib::detail::get_header_value(server.seen().back().headers, "X-Agent-Token", 0, ""),
            std::string("tok"));
}

}  // namespace
}  // namespace qox
