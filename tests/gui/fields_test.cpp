// What staff type or paste into the window's token and server fields: each field keeps the value it
// stands for, whole commands included, and a server field never keeps anything but an address.
#include "agent/gui/fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qox::gui {
namespace {

const std::string COMMAND = "qox-agent --server https://cloud.example/api --token qoxn_4f1c9a7e2b3d5a6c";

TEST(ReadFields, EachFieldKeepsTheValueItStandsFor) {
  const struct {
    const char* name;
    std::string text;
    std::string token_field_token, token_field_server;
    std::string server_field_server, server_field_token;
  } cases[] = {
      {"the whole command", COMMAND, "qoxn_4f1c9a7e2b3d5a6c", "https://cloud.example/api",
       "https://cloud.example/api", "qoxn_4f1c9a7e2b3d5a6c"},
      {"the command with line breaks and quotes",
       "  qox-agent \\\n  --server 'https://cloud.example/api' \\\n  --token \"qoxn_4f1c9a7e2b3d5a6c\"\n",
       "qoxn_4f1c9a7e2b3d5a6c", "https://cloud.example/api", "https://cloud.example/api",
       "qoxn_4f1c9a7e2b3d5a6c"},
      {"a bare value stays as typed", "  https://cloud.example/api ", "https://cloud.example/api", "",
       "https://cloud.example/api", ""},
      {"a token alone", "qoxn_abc", "qoxn_abc", "", "", "qoxn_abc"},
      {"a token glued to an address", "https://cloud.example/api?token=qoxn_abc",
       "https://cloud.example/api?token=qoxn_abc", "", "", ""},
      {"a command without a server", "qox-agent --token qoxn_abc", "qoxn_abc", "", "", "qoxn_abc"},
      {"words without either", "hello world", "hello world", "", "hello world", ""},
      {"a token broken by a line break stays whole, to be refused", "qoxn_12\n34", "qoxn_12\n34", "", "",
       "qoxn_12"},
  };
  for (const auto& c : cases) {
    const TokenField t = read_token_field(c.text);
    EXPECT_EQ(t.token, c.token_field_token) << c.name;
    EXPECT_EQ(t.server, c.token_field_server) << c.name;
    const ServerField s = read_server_field(c.text);
    EXPECT_EQ(s.server, c.server_field_server) << c.name;
    EXPECT_EQ(s.token, c.server_field_token) << c.name;
  }
}

TEST(ReadFields, AServerFieldSaysWhyItHoldsNoAddress) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"", ""},
      {"https://cloud.example/api", ""},
      {"qox-agent --server https://cloud.example/api --token qoxn_x", ""},
      {"qoxn_x", "这一栏只填服务器地址，里面不能有令牌"},
      {"qox-agent --token qoxn_x", "粘贴的内容里没有服务器地址（--server 后面的那段）"},
      {"--server qoxn_x", "这一栏只填服务器地址，里面不能有令牌"},
      {"--server ftp://x", "服务器地址要以 https:// 或 http:// 开头"},
      {"https://cloud.example/a b",
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_server_field(c.text).problem, c.problem) << c.text;
}

TEST(AddressProblem, OnlyAnAddressIsAnAddress) {
  const char* addresses[] = {
      "https://cloud.example/api", "http://10.0.0.5:8080/api",  "cloud.example",
      "cloud.example:8443/api/",   "HTTPS://Cloud.Example/API", "https://[::1]:9000/api",
      "https://价格.example/api",  "https://my_host.lan/api",
  };
  for (const char* a : addresses) EXPECT_EQ(address_problem(a), std::nullopt) << a;

  const struct {
    const char* text;
    const char* problem;
  } refused[] = {
      {"qox-agent --server https://cloud.example/api --token qoxn_x", "这一栏只填服务器地址，里面不能有令牌"},
      {"https://cloud.example/api?token=qoxn_x", "这一栏只填服务器地址，里面不能有令牌"},
      {"qoxn_4f1c9a7e2b3d5a6c", "这一栏只填服务器地址，里面不能有令牌"},
      {"https://cloud.example/a b",
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"https://cloud.example/a\tb",
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"ftp://cloud.example", "服务器地址要以 https:// 或 http:// 开头"},
      {"javascript://x", "服务器地址要以 https:// 或 http:// 开头"},
      {"https://admin:secret@cloud.example/api", "服务器地址里不要带用户名和密码"},
      {"https://cloud.example/api?x=1", "服务器地址里不能有 ? 或 # 后面的部分"},
      {"https://cloud.example/api#top", "服务器地址里不能有 ? 或 # 后面的部分"},
      {"https://", "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"https://:443/api", "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"https://cloud.example:port/api",
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"https://cloud.example:/api",
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"https://cl\"oud.example",
       "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"--token", "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
      {"", "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令"},
  };
  for (const auto& r : refused) {
    const auto problem = address_problem(r.text);
    ASSERT_TRUE(problem) << r.text;
    EXPECT_EQ(*problem, r.problem) << r.text;
    EXPECT_EQ(problem->find("qoxn_x"), std::string::npos) << "the text is never repeated";
  }
}

TEST(CleanAddress, AnEarlierReleasesCommandLineGivesItsAddressOrNothing) {
  EXPECT_EQ(clean_address(" https://cloud.example/api "), "https://cloud.example/api");
  EXPECT_EQ(clean_address(COMMAND), "https://cloud.example/api");
  EXPECT_EQ(clean_address("qox-agent --token qoxn_abc"), std::nullopt);
  EXPECT_EQ(clean_address("--server qoxn_abc"), std::nullopt);
  EXPECT_EQ(clean_address("not an address at all"), std::nullopt);
}

}  // namespace
}  // namespace qox::gui
