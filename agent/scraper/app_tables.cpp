#include "agent/scraper/app_tables.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "agent/support/files.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

constexpr std::size_t MAX_VERSION_CHARS = 100;
// Counts and pixels: no phone has a screen, nor a dump a node count, anywhere near this.
constexpr long long MAX_SETTING = 100000;
// A tables document nests three deep (object, list, text); anything far deeper is no such document.
constexpr std::size_t MAX_NESTING = 16;

// A separator is added only once the result holds something, so empty parts at the start leave no
// trace: {"", "a"} gives "a".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Reads the tables of one document, collecting a problem per fault instead of stopping at the first.
class Reader {
 public:
  // Only a reference is kept, so the document must outlive the reader.
  explicit Reader(const Json& document) : document_(document) {}

  // Anything in here makes the whole result unusable: a read that finds a fault may already have
  // changed its table, so the caller has to discard the tables.
  std::vector<std::string> problems;

  // The flag is needed because the kinds package and text are the same C++ type, and overloading
  // cannot tell them apart. The checks stop at the first fault, so one value gives at most one
  // problem.
  void read(const char* key, app_table_kind::text& out, bool package) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_string()) return fault(key, "应为文本");
    out = value->get<std::string>();
    if (out.empty()) return fault(key, "不能为空");
    if (!support::is_valid_utf8(out)) return fault(key, "不是有效的 UTF-8 文本");
    if (package && !package_name(out))
      fault(key, "不是安卓包名（字母、数字、下划线，用点分段，如 com.example.app）");
  }

  // `min_chars`: the shortest entry the table may hold (its shortest built-in entry).
  void read(const char* key, app_table_kind::ids& out, bool may_be_empty, std::size_t min_chars) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_array()) return fault(key, "应为文本列表");
    if (value->empty() && !may_be_empty) return fault(key, "至少要有一项");
    out.clear();
    // A bad entry does not end the loop, so one pass reports all bad entries, numbered from 1 as a
    // user counts them.
    for (std::size_t i = 0; i < value->size(); ++i) {
      const Json& entry = (*value)[i];
      const std::string at = std::string(key) + " 第 " + std::to_string(i + 1) + " 项";
      if (!entry.is_string()) {
        fault(at, "应为文本");
        continue;
      }
      const std::string& text = entry.get_ref<const std::string&>();
      // Ids and phrases are looked for in every node's id and text: an empty one, one without a
      // letter ("¥", "1", "."), or a very short one would match every amount or nearly every node.
      if (text.empty()) {
        fault(at, "不能为空");
      } else if (!support::is_valid_utf8(text)) {
        fault(at, "不是有效的 UTF-8 文本");
      } else if (!has_letter(text)) {
        fault(at, "只有价格符号、数字或标点，会和每个金额、几乎每个节点都对上；至少要有一个字或字母");
      } else if (support::char_count(text) < min_chars) {
        // With a shortest built-in entry of two characters, a single Chinese character is refused
        // here although it counts as a letter.
        fault(at, "太短，至少要 " + std::to_string(min_chars) +
                      " 个字符（内置表里最短的一项就有这么长），太短的会和几乎每个节点都对上");
      } else {
        out.push_back(text);
      }
    }
  }

  void read(const char* key, app_table_kind::ratio& out) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_number()) return fault(key, "应为 0 到 1 之间的数");
    out = value->get<double>();
    // The range is tested in negated form so that a NaN, for which both comparisons are false, is
    // a fault too.
    if (!(out >= 0.0 && out <= 1.0)) fault(key, "应为 0 到 1 之间的数");
  }

  void read(const char* key, app_table_kind::count& out) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_number()) return fault(key, "应为整数");
    // Size is tested before integer type: 99999999999999999999 does not fit 64 bits and arrives as
    // a double, and would otherwise be called "not an integer" instead of too large.
    if (too_large(*value)) return fault(key, too_large_text());
    // A number written with a fraction is refused even when whole: 1080.0 is a floating-point
    // value to the JSON library.
    if (!value->is_number_integer()) return fault(key, "应为整数");
    if (value->get<long long>() <= 0) return fault(key, "应大于 0");
    // The narrowing to int loses nothing, since the value now lies between 1 and MAX_SETTING.
    out = value->get<int>();
  }

  void read(const char* key, app_table_kind::point& out) {
    int* members[] = {&out.x, &out.y};
    read_pixels(key, {"x", "y"}, members, "应为 {\"x\": 整数, \"y\": 整数}");
  }

  void read(const char* key, app_table_kind::band& out) {
    int* members[] = {&out.top, &out.bottom};
    // The edges are compared only when both were read without a fault; otherwise an edge still at
    // 0 could cause a second, misleading problem. Equal edges pass: such a band holds a single y
    // value.
    if (read_pixels(key, {"top", "bottom"}, members, "应为 {\"top\": 整数, \"bottom\": 整数}") &&
        out.top > out.bottom) {
      fault(key,
            "top（" + std::to_string(out.top) + "）不能大于 bottom（" + std::to_string(out.bottom) + "）");
    }
  }

  void read_version(std::string& out) {
    const Json* value = find("version");
    if (!value) return;
    if (!value->is_string() || value->get_ref<const std::string&>().empty())
      return fault("version", "应为非空文本");
    // Unlike the texts of the tables, a version with broken UTF-8 is repaired, not refused. The
    // repair comes first so that the length is counted on the text that is kept.
    out = support::replace_invalid_utf8(value->get<std::string>());
    // It goes into log lines and file contents: one short line.
    const bool control = std::any_of(
        out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    // The cast in the test above matters: bytes of Chinese text are 0x80 or higher, and as signed
    // char they would be negative and pass for control characters.
    if (control || support::char_count(out) > MAX_VERSION_CHARS) {
      fault("version", "应为一行，最多 " + std::to_string(MAX_VERSION_CHARS) + " 个字符");
    }
  }

  void unknown_keys(const std::set<std::string>& known) {
    for (auto it = document_.begin(); it != document_.end(); ++it) {
      if (!known.count(it.key())) fault(it.key(), "不认识这一项（拼错了，或是别的版本的表）");
    }
  }

 private:
  // Reports the missing key itself, so callers simply return on null. The pointer leads into the
  // document and is no copy.
  const Json* find(const char* key) {
    auto it = document_.find(key);
    if (it == document_.end()) {
      fault(key, "缺少这一项");
      return nullptr;
    }
    return &*it;
  }

  void fault(const std::string& key, const std::string& message) { problems.push_back(key + "：" + message); }

  // A number above MAX_SETTING, whatever JSON made of it (an integer too long for 64 bits is a double).
  static bool too_large(const Json& value) {
    // Unsigned values are tested first because the library also calls them integers:
    // 9223372036854775808 read as long long would turn negative and slip under the limit.
    if (value.is_number_unsigned())
      return value.get<unsigned long long>() > static_cast<unsigned long long>(MAX_SETTING);
    if (value.is_number_integer()) return value.get<long long>() > MAX_SETTING;
    return value.get<double>() > static_cast<double>(MAX_SETTING);
  }
  static std::string too_large_text() { return "太大（最多 " + std::to_string(MAX_SETTING) + "）"; }

  static bool has_letter(const std::string& text) {
    static const support::Regex letter("\\p{L}");
    return letter.contains(text);
  }

  // Android package names: segments of letters, digits and underscores (not starting with a
  // digit) joined by dots, at least two. The name goes into commands run on the phone.
  static bool package_name(const std::string& name) {
    std::size_t segments = 0;
    std::size_t start = 0;
    // The "<=" gives a trailing dot one more round: for "com.a." start reaches 6, the size of the
    // name, the segment there is empty and the name is refused. An empty name fails the same way.
    while (start <= name.size()) {
      std::size_t end = name.find('.', start);
      if (end == std::string::npos) end = name.size();
      if (end == start) return false;
      for (std::size_t i = start; i < end; ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // A digit is refused only at the start of its segment: "com.x2" passes, "com.2x" does not.
        if (!letter && !(digit && i > start)) return false;
      }
      ++segments;
      // After the last segment this is one past the size, which ends the loop.
      start = end + 1;
    }
    return segments >= 2;
  }

  // An object with exactly the given integer members, each at least 0.
  bool read_pixels(const char* key, std::initializer_list<const char*> names, int* const* members,
                   const char* shape) {
    const Json* value = find(key);
    if (!value) return false;
    if (!value->is_object()) {
      fault(key, shape);
      return false;
    }
    bool good = true;
    std::set<std::string> wanted;
    std::size_t i = 0;
    for (const char* name : names) {
      wanted.insert(name);
      const std::string at = std::string(key) + "." + name;
      auto it = value->find(name);
      if (it == value->end()) {
        fault(at, "缺少这一项");
        good = false;
      } else if (it->is_number() && too_large(*it)) {
        fault(at, too_large_text());
        good = false;
      } else if (!it->is_number_integer()) {
        fault(at, "应为整数（像素）");
        good = false;
      } else if (it->get<long long>() < 0) {
        fault(at, "应为 0 或正数");
        good = false;
      } else {
        *members[i] = it->get<int>();
      }
      // Advances after a faulty member too, because names and members are matched by position.
      ++i;
    }
    // A misspelt member gives two problems: "botom" is reported as unknown here, and "bottom" as
    // missing above.
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (!wanted.count(it.key())) {
        fault(std::string(key) + "." + it.key(), "不认识这一项");
        good = false;
      }
    }
    return good;
  }

  const Json& document_;
};

#define QOX_READ_package(name) reader.read(#name, tables.name, true);
#define QOX_READ_text(name) reader.read(#name, tables.name, false);
#define QOX_READ_ids(name) \
  reader.read(#name, tables.name, false, shortest(defaults, &AppTables::name, #name));
#define QOX_READ_texts_or_none(name) \
  reader.read(#name, tables.name, true, shortest(defaults, &AppTables::name, #name));
#define QOX_READ_ratio(name) reader.read(#name, tables.name);
#define QOX_READ_point(name) reader.read(#name, tables.name);
#define QOX_READ_band(name) reader.read(#name, tables.name);
#define QOX_READ_count(name) reader.read(#name, tables.name);
#define QOX_READ(kind, name) QOX_READ_##kind(name)
#define QOX_KEY(kind, name) #name,

Json to_json(const std::string& value) { return value; }
Json to_json(const std::vector<std::string>& value) { return value; }
Json to_json(double value) { return value; }
Json to_json(int value) { return value; }
Json to_json(const Point& value) { return Json{{"x", value.x}, {"y", value.y}}; }
Json to_json(const Band& value) { return Json{{"top", value.top}, {"bottom", value.bottom}}; }

// The list tables whose name says they hold resource ids (the others hold texts).
#define QOX_ID_TABLE_ids(name) std::string_view(#name).ends_with("_IDS") ? &AppTables::name : nullptr,
#define QOX_ID_TABLE_texts_or_none(name) QOX_ID_TABLE_ids(name)
#define QOX_ID_TABLE_package(name)
#define QOX_ID_TABLE_text(name)
#define QOX_ID_TABLE_ratio(name)
#define QOX_ID_TABLE_point(name)
#define QOX_ID_TABLE_band(name)
#define QOX_ID_TABLE_count(name)
#define QOX_ID_TABLE_MEMBER(kind, name) QOX_ID_TABLE_##kind(name)

// The length of the shortest entry of a built-in table, in characters (1 without built-in tables).
// An id table the built-in tables leave empty takes the shortest built-in id of any table: an id
// must name one view, whichever table it is in.
std::size_t shortest(const AppTables* defaults, std::vector<std::string> AppTables::*table,
                     std::string_view key) {
  if (!defaults) return 1;
  std::size_t n = std::numeric_limits<std::size_t>::max();
  for (const std::string& entry : defaults->*table) n = std::min(n, support::char_count(entry));
  if ((defaults->*table).empty() && key.ends_with("_IDS")) {
    std::vector<std::string> AppTables::*const id_tables[] = {QOX_APP_TABLES(QOX_ID_TABLE_MEMBER)};
    for (auto id_table : id_tables) {
      if (!id_table) continue;
      for (const std::string& entry : defaults->*id_table) n = std::min(n, support::char_count(entry));
    }
  }
  return n == std::numeric_limits<std::size_t>::max() ? 1 : std::max<std::size_t>(n, 1);
}

// Null on a thread until a scope is opened there. A thread started inside a scope does not inherit
// its tables and reads the built-in ones until it opens its own.
thread_local std::shared_ptr<const AppTables> tables_in_force;

}  // namespace

// The base class is initialised before the members, so the message is built while both arguments
// are still intact, and only then are they moved.
AppTablesError::AppTablesError(std::string where, std::vector<std::string> problems)
    : std::runtime_error((where.empty() ? std::string() : where + "：") + join(problems, "；")),
      where_(std::move(where)),
      problems_(std::move(problems)) {}

namespace {

AppTables parse_document(const Json& document, const AppTables* defaults) {
  if (!document.is_object()) throw AppTablesError("", {"整个文件应为一个 JSON 对象（{ ... }）"});
  // Declared outside the block below because read_from may point at it until the reader is done.
  Json completed;
  const Json* read_from = &document;
  if (defaults) {
    const Json builtin = app_tables_json(*defaults);
    for (const char* key : APP_TABLES_ADDED_LATER) {
      if (document.contains(key)) continue;
      // The copy is made for the first absent key only; later ones are added to the same copy. The
      // caller's document stays unchanged, and one that lacks nothing is read in place.
      if (read_from == &document) completed = document;
      completed[key] = builtin[key];
      read_from = &completed;
    }
  }
  AppTables tables;
  Reader reader(*read_from);
  reader.read_version(tables.version);
  QOX_APP_TABLES(QOX_READ)
  reader.unknown_keys({"version", QOX_APP_TABLES(QOX_KEY)});
  // Tested only after the unknown keys are collected, so a misspelt table shows up both as missing
  // and as unknown in one error.
  if (!reader.problems.empty()) throw AppTablesError("", std::move(reader.problems));
  return tables;
}

// Where in the document the parser is, so that a fault found while parsing names its key
// ("DEWU_PRICE_OTHER_LABELS 第 2 项").
class ParsePlace {
 public:
  // Thrown out of the parser's callback to end parsing at once; parse_json catches it and takes
  // the place from label().
  struct TooDeep {};

  // Keeps one frame per open bracket. The answer is always true because false would make the
  // parser drop the value.
  bool on(Json::parse_event_t event, const Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // Sixteen open brackets are accepted and the next one throws before it is pushed, so
        // label() still describes the enclosing place.
        if (frames_.size() >= MAX_NESTING) throw TooDeep{};
        frames_.push_back({event == E::array_start, {}, 0});
        break;
      case E::key:
        frames_.back().key = parsed.get<std::string>();
        break;
      case E::object_end:
      case E::array_end:
        // A finished list or object is itself a value of whatever encloses it, so after the pop it
        // must be counted there like a plain value.
        frames_.pop_back();
        [[fallthrough]];
      case E::value:
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        break;
    }
    return true;
  }

  // The key and the place in its value, as deep as a tables document goes; empty outside any key.
  std::string label() const {
    // Places are named only when the outermost bracket is an object whose first key has been read.
    if (frames_.empty() || frames_[0].array || frames_[0].key.empty()) return "";
    std::string out;
    for (std::size_t i = 0; i < frames_.size() && i < 3; ++i) {
      const Frame& frame = frames_[i];
      if (frame.array) {
        // The index counts finished entries, so the one being read is the next: a fault right
        // after the first entry of list K gives "K 第 2 项".
        out += " 第 " + std::to_string(frame.index + 1) + " 项";
      } else if (!frame.key.empty()) {
        out += (out.empty() ? "" : ".") + support::replace_invalid_utf8(frame.key);
      }
    }
    return out;
  }

 private:
  struct Frame {
    bool array = false;
    std::string key;
    std::size_t index = 0;  // entries of a list read so far
  };
  std::vector<Frame> frames_;
};

// The document in a text, or the one problem that keeps the text from being one, in the user's
// words: never the JSON library's own message.
Json parse_json(std::string_view text, const std::string& where) {
  if (const auto bad = support::first_invalid_utf8(text)) {
    throw AppTablesError(where,
                         {"不是有效的 UTF-8 文本（" + support::line_and_column(text, *bad) + "，文件的第 " +
                          std::to_string(*bad + 1) + " 个字节起）；请把文件存成 UTF-8"});
  }
  if (support::trim(text).empty()) throw AppTablesError(where, {"文件是空的"});
  ParsePlace place;
  const Json::parser_callback_t track = [&place](int, Json::parse_event_t event, Json& parsed) {
    return place.on(event, parsed);
  };
  auto at_key = [&place](const std::string& problem) {
    const std::string label = place.label();
    return label.empty() ? problem : label + "：" + problem;
  };
  try {
    return Json::parse(text.begin(), text.end(), track);
  } catch (const ParsePlace::TooDeep&) {
    throw AppTablesError(
        where, {at_key("括号套得太深（最多 " + std::to_string(MAX_NESTING) + " 层），不是目标应用表")});
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and points just past what was read.
    if (e.byte > text.size())
      throw AppTablesError(where, {"不是有效的 JSON（文件在" + support::line_and_column(text, text.size()) +
                                   "就结束了：括号或引号没有配对，或是最后一项后面还少了什么）"});
    throw AppTablesError(where,
                         {"不是有效的 JSON（" + support::line_and_column(text, e.byte > 0 ? e.byte - 1 : 0) +
                          "附近写错了：看看是不是少了或多了逗号、引号、括号）"});
  } catch (const Json::out_of_range&) {
    // The one range fault of parsing: a number beyond what a double holds (1e400).
    throw AppTablesError(where, {at_key("数太大，超出了能表示的范围")});
  } catch (const Json::exception&) {
    throw AppTablesError(where, {at_key("不是有效的 JSON")});
  }
}

AppTables parse_text(std::string_view text, const std::string& where, const AppTables* defaults) {
  const Json document = parse_json(text, where);
  try {
    return parse_document(document, defaults);
  } catch (const AppTablesError& e) {
    // parse_document knows no file name and throws with an empty one; the same problems are thrown
    // again with their origin. Errors from parse_json carry it already, hence its call outside the
    // try.
    throw AppTablesError(where, e.problems());
  }
}

std::string refusal_text(const support::FileRefused& e) {
  if (e.reason() == support::FileRefused::Reason::too_large)
    return "文件太大（最多 " + std::to_string(MAX_APP_TABLES_BYTES / (1024 * 1024)) +
           " MB；目标应用表只有几 KB），没有读它";
  return support::replace_invalid_utf8(e.reason_text());
}

}  // namespace

AppTables parse_app_tables(const Json& document) {
  return parse_document(document, builtin_app_tables().get());
}

AppTables parse_app_tables_text(std::string_view text, const std::string& where) {
  return parse_text(text, where, builtin_app_tables().get());
}

AppTables load_app_tables(const std::filesystem::path& path) {
  std::string text;
  try {
    text = support::read_regular_file(path, MAX_APP_TABLES_BYTES);
  } catch (const support::FileRefused& e) {
    throw AppTablesError(path.string(), {refusal_text(e)});
  }
  return parse_app_tables_text(text, path.string());
}

Json app_tables_json(const AppTables& tables) {
  Json document = Json::object();
  document["version"] = tables.version;
#define QOX_WRITE(kind, name) document[#name] = to_json(tables.name);
  QOX_APP_TABLES(QOX_WRITE)
#undef QOX_WRITE
  return document;
}

// dump throws on a string that is not valid UTF-8. Parsed tables hold none, as their texts are
// refused and the version repaired; tables filled in by code must keep to this too.
std::string app_tables_text(const AppTables& tables) { return app_tables_json(tables).dump(2) + "\n"; }

// Parsed once, on the first call, even when several threads arrive together; if that throws, the
// next call tries again. The null defaults are essential: going through parse_app_tables_text
// would call this function again while its own static is still being initialised.
const std::shared_ptr<const AppTables>& builtin_app_tables() {
  // A built-in document that does not validate is a build fault; a test keeps it from shipping.
  static const std::shared_ptr<const AppTables> builtin = std::make_shared<const AppTables>(
      parse_text(builtin_app_tables_document(), "target_app.json", nullptr));
  return builtin;
}

// The reference is good only while the tables stay in force; one kept beyond the end of its scope
// may dangle, unless someone else still owns those tables.
const AppTables& app_tables() { return tables_in_force ? *tables_in_force : *builtin_app_tables(); }

// The new pointer is worked out before the exchange, so if the built-in tables fail to parse, the
// thread keeps what it had.
AppTablesScope::AppTablesScope(std::shared_ptr<const AppTables> tables)
    : previous_(std::exchange(tables_in_force, tables ? std::move(tables) : builtin_app_tables())) {}

// Has to run on the constructing thread and in reverse order of construction, since it writes to
// the pointer of whichever thread it runs on.
AppTablesScope::~AppTablesScope() { tables_in_force = std::move(previous_); }

}  // namespace qox::scraper
