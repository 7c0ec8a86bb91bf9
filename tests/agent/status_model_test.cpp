// The status model's words: the server's label beside the connection, and a result's price in
// the feed.
#include "agent/status_model.hpp"

#include <gtest/gtest.h>

namespace qox {
namespace {

TEST(ServerLabel, HostAndPortOfTheServer) {
  struct Case {
    const char* server;
    const char* label;
  } cases[] = {
      {"https://orvex.example:8443/api", "orvex.example:8443"},
      {"https://orvex.example/api", "orvex.example"},
      {"orvex.example/api", "orvex.example"},
      {"192.168.1.20:8000/api", "192.168.1.20:8000"},
      {"http://user:secret@cloud.local:9000/api", "cloud.local:9000"},
      {"https://[::1]:8443/api", "[::1]:8443"},
      {"https://host.example:/api", "host.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_label(c.server), c.label) << c.server;
}

TEST(PriceSuffix, LowestPriceInYuan) {
  struct Case {
    Json snapshot;
    const char* suffix;
  } cases[] = {
      {{{"lowest_price", 30900}}, " ¥309"},
      {{{"lowest_price", 1250}}, " ¥12.5"},
      {{{"lowest_price", 1999}}, " ¥19.99"},
      {{{"lowest_price", 5}}, " ¥0.05"},
      {{{"lowest_price", 0}}, " ¥0"},
      {{{"lowest_price", nullptr}}, ""},
      {Json::object(), ""},
      {{{"lowest_price", "309"}}, ""},
      {{{"lowest_price", 12.5}}, ""},
      {{{"lowest_price", true}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(price_suffix(c.snapshot), c.suffix) << c.snapshot.dump();
}

TEST(DeviceLabel, BrandAndNameStaffKnowTheirPhoneBy) {
  struct Case {
    const char* record;
    const char* label;
  } cases[] = {
      {R"({"serial": "R58M", "brand": "samsung", "model": "SM-G9730"})", "Samsung SM-G9730"},
      {R"({"serial": "a1", "brand": "Redmi", "model": "23113RKC6C", "market_name": "Redmi K70"})",
       "Redmi K70"},
      {R"({"serial": "a2", "brand": "Xiaomi", "model": "2211133C", "market_name": "13"})", "Xiaomi 13"},
      {R"({"serial": "a3", "brand": "HUAWEI", "model": "ELS-AN00"})", "HUAWEI ELS-AN00"},
      {R"({"serial": "a4", "brand": "google", "model": "google Pixel"})", "google Pixel"},
      {R"({"serial": "a5", "brand": "vivo", "model": "V2309A"})", "vivo V2309A"},
      {R"({"serial": "a6", "model": "Pixel_7"})", "Pixel_7"},
      {R"({"serial": "a7", "brand": "OPPO"})", "a7"},
      {R"({"serial": "a8", "model": null, "brand": ""})", "a8"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_label(Json::parse(c.record)), c.label) << c.record;
}

}  // namespace
}  // namespace qox
