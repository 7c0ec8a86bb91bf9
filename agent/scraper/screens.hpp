#pragma once
// What a dump shows: the app's page, the dialogs over it (each in a window of its own), and a
// sentence naming both, for a failure that says what was on the screen ("首页被『发现新版本』对话框
// 挡住"). The system's own bars are neither.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/dump_reader.hpp"

namespace qox::scraper {

// A window over the page: a dialog, a sheet, a toast.
struct Dialog {
  int window = 0;
  NodeList nodes;     // laid out, in document order
  std::string title;  // its first line of text that is no button; "" for a dialog without text
};

struct ScreenParts {
  std::optional<int> page_window;  // the app's page; nothing when the dump shows only a dialog
  NodeList page;                   // the page's laid-out nodes
  std::vector<Dialog> dialogs;     // topmost last
};

// The parts of one dump. Of the app's windows, the one with the most nodes is the page and the
// others are dialogs (the specification panel's sheet in a window of its own is neither).
ScreenParts screen_parts(const DumpReading& dump);

// What the page of a dump is, in the user's words: "首页", "搜索页", "搜索结果页", "商品详情页",
// "规格面板", "登录页", "验证页", "手机桌面"; nothing for a page the node does not know.
std::optional<std::string> page_name(const std::filesystem::path& ui_file);

// A sentence for a failure: "首页被『发现新版本』对话框挡住", "屏幕上是搜索页", "屏幕上是一个认不出的页面
// （『…』）". Reads the dump afresh.
std::string describe_screen(const std::filesystem::path& ui_file);

}  // namespace qox::scraper
