#include "agent/scraper/registry.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include "agent/scraper/sources/dewu.hpp"

namespace qox::scraper {

namespace {

using SourceTable = std::map<std::string, std::shared_ptr<PriceSource>>;

// The built-in sources. One instance per source serves every scrape, so a source keeps no
// state of a scrape in its members.
SourceTable builtin_sources() {
  SourceTable table;
  table.emplace("dewu", std::make_shared<DewuSource>());
  return table;
}

struct Registry {
  std::mutex mutex;
  SourceTable builtin = builtin_sources();
  SourceTable table = builtin;  // what lookups see; tests may overlay entries
};

// Filled on first use; a function-local static is initialised exactly once even when the
// first lookups race.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<PriceSource> get_source(const std::string& source_name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.table.find(source_name);
  if (found == reg.table.end()) throw std::runtime_error("不支持的采集源: " + source_name);
  return found->second;
}

namespace testing {

void register_source(std::shared_ptr<PriceSource> source) {
  if (!source) throw std::invalid_argument("register_source: null source");
  Registry& reg = registry();
  std::string name = source->source_name();
  std::lock_guard lock(reg.mutex);
  reg.table[name] = std::move(source);
}

void unregister_source(const std::string& source_name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A test that shadowed a built-in source gives the real one back.
  auto builtin = reg.builtin.find(source_name);
  if (builtin != reg.builtin.end()) {
    reg.table[source_name] = builtin->second;
  } else {
    reg.table.erase(source_name);
  }
}

}  // namespace testing

}  // namespace qox::scraper
