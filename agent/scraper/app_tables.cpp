#include "agent/scraper/app_tables.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

constexpr std::size_t MAX_VERSION_CHARS = 100;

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
  explicit Reader(const Json& document) : document_(document) {}

  std::vector<std::string> problems;

  void read(const char* key, app_table_kind::text& out, bool package) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_string()) return fault(key, "应为文本");
    out = value->get<std::string>();
    if (out.empty()) return fault(key, "不能为空");
    if (package && !package_name(out))
      fault(key, "不是安卓包名（字母、数字、下划线，用点分段，如 com.example.app）");
  }

  void read(const char* key, app_table_kind::ids& out, bool may_be_empty) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_array()) return fault(key, "应为文本列表");
    if (value->empty() && !may_be_empty) return fault(key, "至少要有一项");
    out.clear();
    for (std::size_t i = 0; i < value->size(); ++i) {
      const Json& entry = (*value)[i];
      const std::string at = std::string(key) + " 第 " + std::to_string(i + 1) + " 项";
      if (!entry.is_string()) {
        fault(at, "应为文本");
      } else if (entry.get_ref<const std::string&>().empty()) {
        // An empty id or phrase would match every node and every dump.
        fault(at, "不能为空");
      } else {
        out.push_back(entry.get<std::string>());
      }
    }
  }

  void read(const char* key, app_table_kind::ratio& out) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_number()) return fault(key, "应为 0 到 1 之间的数");
    out = value->get<double>();
    if (!(out >= 0.0 && out <= 1.0)) fault(key, "应为 0 到 1 之间的数");
  }

  void read(const char* key, app_table_kind::count& out) {
    const Json* value = find(key);
    if (!value) return;
    if (!value->is_number_integer()) return fault(key, "应为整数");
    if (!fits_int(*value) || value->get<long long>() <= 0) return fault(key, "应大于 0");
    out = value->get<int>();
  }

  void read(const char* key, app_table_kind::point& out) {
    int* members[] = {&out.x, &out.y};
    read_pixels(key, {"x", "y"}, members, "应为 {\"x\": 整数, \"y\": 整数}");
  }

  void read(const char* key, app_table_kind::band& out) {
    int* members[] = {&out.top, &out.bottom};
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
    out = support::replace_invalid_utf8(value->get<std::string>());
    // It goes into log lines and file contents: one short line.
    const bool control = std::any_of(
        out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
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
  const Json* find(const char* key) {
    auto it = document_.find(key);
    if (it == document_.end()) {
      fault(key, "缺少这一项");
      return nullptr;
    }
    return &*it;
  }

  void fault(const std::string& key, const std::string& message) { problems.push_back(key + "：" + message); }

  static bool fits_int(const Json& value) {
    if (value.is_number_unsigned()) return value.get<unsigned long long>() <= 2147483647ull;
    const long long n = value.get<long long>();
    return n >= -2147483647ll - 1 && n <= 2147483647ll;
  }

  // Android package names: segments of letters, digits and underscores (not starting with a
  // digit) joined by dots, at least two. The name goes into commands run on the phone.
  static bool package_name(const std::string& name) {
    std::size_t segments = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find('.', start);
      if (end == std::string::npos) end = name.size();
      if (end == start) return false;
      for (std::size_t i = start; i < end; ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > start)) return false;
      }
      ++segments;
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
      } else if (!it->is_number_integer()) {
        fault(at, "应为整数（像素）");
        good = false;
      } else if (!fits_int(*it) || it->get<long long>() < 0) {
        fault(at, "应为 0 或正数");
        good = false;
      } else {
        *members[i] = it->get<int>();
      }
      ++i;
    }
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
#define QOX_READ_ids(name) reader.read(#name, tables.name, false);
#define QOX_READ_texts_or_none(name) reader.read(#name, tables.name, true);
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

thread_local std::shared_ptr<const AppTables> tables_in_force;

}  // namespace

AppTablesError::AppTablesError(std::string where, std::vector<std::string> problems)
    : std::runtime_error((where.empty() ? std::string() : where + "：") + join(problems, "；")),
      where_(std::move(where)),
      problems_(std::move(problems)) {}

namespace {

AppTables parse_document(const Json& document, const AppTables* defaults) {
  if (!document.is_object()) throw AppTablesError("", {"整个文件应为一个 JSON 对象（{ ... }）"});
  Json completed;
  const Json* read_from = &document;
  if (defaults) {
    const Json builtin = app_tables_json(*defaults);
    for (const char* key : APP_TABLES_ADDED_LATER) {
      if (document.contains(key)) continue;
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
  if (!reader.problems.empty()) throw AppTablesError("", std::move(reader.problems));
  return tables;
}

AppTables parse_text(std::string_view text, const std::string& where, const AppTables* defaults) {
  Json document;
  try {
    document = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, ..." without the bracketed tag.
    std::string detail = e.what();
    if (auto tag = detail.find("] "); detail.rfind("[json.", 0) == 0 && tag != std::string::npos)
      detail = detail.substr(tag + 2);
    throw AppTablesError(where, {"不是有效的 JSON（" + detail + "）"});
  }
  try {
    return parse_document(document, defaults);
  } catch (const AppTablesError& e) {
    throw AppTablesError(where, e.problems());
  }
}

}  // namespace

AppTables parse_app_tables(const Json& document) { return parse_document(document, builtin_app_tables().get()); }

AppTables parse_app_tables_text(std::string_view text, const std::string& where) {
  return parse_text(text, where, builtin_app_tables().get());
}

AppTables load_app_tables(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const int error = errno;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw AppTablesError(path.string(), {"读不了这个文件（是个文件夹）"});
  if (!in)
    throw AppTablesError(path.string(), {"读不了这个文件（" + std::string(std::strerror(error)) + "）"});
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw AppTablesError(path.string(), {"读不了这个文件"});
  return parse_app_tables_text(text.str(), path.string());
}

Json app_tables_json(const AppTables& tables) {
  Json document = Json::object();
  document["version"] = tables.version;
#define QOX_WRITE(kind, name) document[#name] = to_json(tables.name);
  QOX_APP_TABLES(QOX_WRITE)
#undef QOX_WRITE
  return document;
}

std::string app_tables_text(const AppTables& tables) { return app_tables_json(tables).dump(2) + "\n"; }

const std::shared_ptr<const AppTables>& builtin_app_tables() {
  // A built-in document that does not validate is a build fault; a test keeps it from shipping.
  static const std::shared_ptr<const AppTables> builtin = std::make_shared<const AppTables>(
      parse_text(builtin_app_tables_document(), "target_app.json", nullptr));
  return builtin;
}

const AppTables& app_tables() { return tables_in_force ? *tables_in_force : *builtin_app_tables(); }

AppTablesScope::AppTablesScope(std::shared_ptr<const AppTables> tables)
    : previous_(std::exchange(tables_in_force, tables ? std::move(tables) : builtin_app_tables())) {}

AppTablesScope::~AppTablesScope() { tables_in_force = std::move(previous_); }

}  // namespace qox::scraper
