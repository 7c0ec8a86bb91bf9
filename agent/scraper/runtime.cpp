#include "agent/scraper/runtime.hpp"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/base.hpp"
#include "agent/scraper/extractors/common.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const std::string& value_of(const UiNode& node) { return node.text.empty() ? node.content_desc : node.text; }

bool has_value_in(const UiNode& node, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), value_of(node)) != texts.end();
}

// The window test and the textless rule answer from the nodes with bounds alone, so the public
// per-file functions and the single-read pop-up pass share these two.
bool is_overlay(const NodeList& bounded) {
  return !bounded.empty() && bounded.size() <= static_cast<std::size_t>(OVERLAY_MAX_NODES);
}

std::optional<Point> textless_close_center(const NodeList& bounded) {
  if (bounded.empty() || bounded.size() > static_cast<std::size_t>(POPUP_MAX_NODES_WHEN_TEXTLESS)) return std::nullopt;
  for (const NodePtr& node : bounded) {
    if (!node->text.empty() || !node->content_desc.empty()) return std::nullopt;
  }
  NodePtr only;
  for (const NodePtr& node : bounded) {
    const bool control = ends_with(node->class_name, "Button") || ends_with(node->class_name, "TextView") ||
                         ends_with(node->class_name, "ImageView");
    if (!node->clickable || !control) continue;
    if (only) return std::nullopt;
    only = node;
  }
  if (!only) return std::nullopt;
  return center_from_node(only);
}

std::optional<Point> first_center_with_text(const NodeList& bounded, const std::vector<std::string>& texts) {
  for (const NodePtr& node : bounded) {
    if (has_value_in(*node, texts)) return center_from_node(node);
  }
  return std::nullopt;
}

// One read and one parse of a dump, holding what a pop-up pass asks of it: the raw text (for the
// signature texts), every node's resource id and raw bounds (the close ids look at nodes without
// bounds too) and the records that collect_ui_nodes would give. The reading mirrors utils: strict
// UTF-8, expat without external entities, every element named `node` in document order, records
// built with the same clean_text and parse_bounds.
struct PopupDump {
  struct IdEntry {
    std::string resource_id;
    std::optional<std::string> bounds;  // raw attribute text; absent without the attribute
  };
  std::string text;
  std::vector<IdEntry> all_nodes;
  NodeList bounded;
};

void read_node(PopupDump& dump, const XML_Char** atts) {
  const char* text = nullptr;
  const char* content_desc = nullptr;
  const char* resource_id = nullptr;
  const char* class_name = nullptr;
  const char* clickable = nullptr;
  const char* selected = nullptr;
  const char* bounds = nullptr;
  for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
    const char* name = a[0];
    if (std::strcmp(name, "text") == 0) {
      text = a[1];
    } else if (std::strcmp(name, "content-desc") == 0) {
      content_desc = a[1];
    } else if (std::strcmp(name, "resource-id") == 0) {
      resource_id = a[1];
    } else if (std::strcmp(name, "class") == 0) {
      class_name = a[1];
    } else if (std::strcmp(name, "clickable") == 0) {
      clickable = a[1];
    } else if (std::strcmp(name, "selected") == 0) {
      selected = a[1];
    } else if (std::strcmp(name, "bounds") == 0) {
      bounds = a[1];
    }
  }
  const auto or_empty = [](const char* s) { return s == nullptr ? std::string_view{} : std::string_view{s}; };
  PopupDump::IdEntry entry{std::string(or_empty(resource_id)), std::nullopt};
  if (bounds != nullptr) entry.bounds = bounds;
  dump.all_nodes.push_back(std::move(entry));
  if (bounds == nullptr || bounds[0] == '\0') return;
  auto node = std::make_shared<UiNode>();
  node->text = clean_text(or_empty(text));
  node->content_desc = clean_text(or_empty(content_desc));
  node->resource_id = or_empty(resource_id);
  node->class_name = or_empty(class_name);
  node->clickable = or_empty(clickable) == "true";
  node->selected = or_empty(selected) == "true";
  node->bounds = parse_bounds(bounds);
  dump.bounded.push_back(std::move(node));
}

PopupDump read_popup_dump(const std::filesystem::path& ui_file) {
  PopupDump dump;
  try {
    dump.text = support::read_file(ui_file);
  } catch (const std::exception& e) {
    throw DumpError(std::string("cannot read UI dump: ") + e.what());
  }
  if (!support::is_valid_utf8(dump.text)) throw DumpError("UI dump is not valid UTF-8: " + ui_file.string());

  struct Context {
    PopupDump* dump;
    XML_Parser parser;
    std::exception_ptr failure;
  };
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) throw std::bad_alloc();
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free_parser{parser};
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  Context context{&dump, parser, nullptr};
  XML_SetUserData(parser, &context);
  XML_SetStartElementHandler(parser, [](void* user, const XML_Char* name, const XML_Char** atts) {
    auto* ctx = static_cast<Context*>(user);
    if (std::strcmp(name, "node") != 0) return;
    // Exceptions must not unwind through expat's C frames.
    try {
      read_node(*ctx->dump, atts);
    } catch (...) {
      ctx->failure = std::current_exception();
      XML_StopParser(ctx->parser, XML_FALSE);
    }
  });
  constexpr std::size_t kMaxChunk = 1u << 30;
  std::size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(kMaxChunk, dump.text.size() - offset);
    const bool last = offset + n == dump.text.size();
    status = XML_Parse(parser, dump.text.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    offset += n;
  } while (status == XML_STATUS_OK && offset < dump.text.size());
  if (context.failure) std::rethrow_exception(context.failure);
  if (status != XML_STATUS_OK) {
    throw DumpError(std::string("UI dump is not well-formed XML (") + XML_ErrorString(XML_GetErrorCode(parser)) +
                    "): " + ui_file.string());
  }
  return dump;
}

bool raw_contains(const std::string& text, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return text.find(k) != std::string::npos; });
}

}  // namespace

void scaled_sleep(double seconds, bool fast_mode) {
  const double duration = fast_mode ? std::max(MIN_SLEEP_SECONDS, seconds * FAST_MODE_SCALE) : seconds;
  support::sleep_seconds(duration);
}

std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options) {
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%02d.xml", attempt);
    const std::filesystem::path ui_file = output_dir / (options.name + suffix);
    if (adb.dump_ui(ui_file) && predicate(ui_file)) return ui_file;
    scaled_sleep(options.interval, options.fast_mode);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name, int attempts,
                                              double interval, bool fast_mode) {
  WaitOptions options;
  options.name = name;
  options.attempts = attempts;
  options.interval = interval;
  options.fast_mode = fast_mode;
  return wait_for(adb, output_dir, predicate, options);
}

bool dewu_home_ready(const std::filesystem::path& ui_file) {
  for (const std::string& id : DEWU_HOME_SEARCH_RESOURCE_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  return find_node_center_any_text(ui_file, DEWU_HOME_SEARCH_TEXTS).has_value();
}

bool dewu_search_page_ready(const std::filesystem::path& ui_file) {
  for (const std::string& id : DEWU_SEARCH_INPUT_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  return false;
}

bool dewu_detail_page_ready(const std::filesystem::path& ui_file) {
  bool buy_button = false;
  for (const std::string& id : DEWU_BUY_BUTTON_IDS) {
    if (find_node_by_resource_id(ui_file, id)) {
      buy_button = true;
      break;
    }
  }
  if (!buy_button && !ui_xml_contains(ui_file, DEWU_BUY_BUTTON_TEXTS)) return false;
  // Only the half-width sign: a page still loading shows placeholders with the full-width one.
  const NodeList nodes = collect_ui_nodes(ui_file);
  return std::any_of(nodes.begin(), nodes.end(), [](const NodePtr& node) {
    return value_of(*node).find(DEWU_DETAIL_PRICE_SIGN) != std::string::npos;
  });
}

bool dewu_sku_panel_open(const std::filesystem::path& ui_file) {
  for (const std::string& id : DEWU_SKU_PANEL_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  for (const std::string& id : DEWU_SKU_ITEM_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  return false;
}

bool login_wall_open(const std::filesystem::path& ui_file) { return ui_xml_contains(ui_file, DEWU_LOGIN_WALL_TEXTS); }

bool risk_control_triggered(const std::filesystem::path& ui_file) {
  return ui_xml_contains(ui_file, DEWU_RISK_CONTROL_TEXTS);
}

void assert_page_usable(const std::filesystem::path& ui_file) {
  if (login_wall_open(ui_file)) throw LoginRequired(LOGIN_REQUIRED_MESSAGE);
  if (risk_control_triggered(ui_file)) throw RiskControlTriggered(RISK_CONTROL_MESSAGE);
}

bool _is_overlay_window(const std::filesystem::path& ui_file) { return is_overlay(collect_ui_nodes(ui_file)); }

std::optional<Point> _textless_popup_close_center(const std::filesystem::path& ui_file) {
  return textless_close_center(collect_ui_nodes(ui_file));
}

std::optional<Point> _popup_close_point(const std::filesystem::path& ui_file) {
  const PopupDump dump = read_popup_dump(ui_file);

  for (const std::string& id : POPUP_CLOSE_RESOURCE_IDS) {
    const auto first = std::find_if(dump.all_nodes.begin(), dump.all_nodes.end(),
                                    [&](const PopupDump::IdEntry& n) { return resource_id_matches(n.resource_id, id); });
    // A close control that is not laid out (no bounds) cannot be tapped; the next id may be.
    if (first != dump.all_nodes.end() && first->bounds && !first->bounds->empty()) return bounds_center(*first->bounds);
  }

  // Close texts also occur on ordinary pages ("知道了" on the detail page): they count only when
  // the dump is recognisably a pop-up.
  if (raw_contains(dump.text, POPUP_SIGNATURE_TEXTS) || is_overlay(dump.bounded)) {
    if (auto point = first_center_with_text(dump.bounded, POPUP_CLOSE_TEXTS)) return point;
  }

  return textless_close_center(dump.bounded);
}

int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds, bool fast_mode) {
  int dismissed = 0;
  for (int pass = 1; pass <= rounds; ++pass) {
    char name[40];
    std::snprintf(name, sizeof name, "popup_check_%02d.xml", pass);
    const std::filesystem::path ui_file = output_dir / name;
    if (!adb.dump_ui(ui_file)) break;
    const std::optional<Point> point = _popup_close_point(ui_file);
    if (!point) break;
    adb.tap(point->x, point->y);
    ++dismissed;
    scaled_sleep(1.0, fast_mode);
  }
  if (dismissed > 0) support::narrate("[popup] 关闭了 " + std::to_string(dismissed) + " 个弹窗");
  return dismissed;
}

bool dewu_detail_activity(ADBController& adb) {
  const std::optional<std::string> activity = adb.current_activity();
  if (!activity) return false;
  return raw_contains(*activity, DEWU_DETAIL_ACTIVITY_KEYWORDS);
}

}  // namespace qox::scraper
