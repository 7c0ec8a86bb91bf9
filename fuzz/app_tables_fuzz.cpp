// The target app's tables file as the node reads it (--app-tables, QOX_APP_TABLES, target-app.json):
// any bytes either give tables or an AppTablesError, never another exception or a crash; and
// tables that are accepted print (--print-app-tables) to a document that reads back as the same
// tables, from the text and from a file.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "agent/scraper/app_tables.hpp"
#include "fuzz_support.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "app_tables_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qox::scraper::AppTables;
  using qox::scraper::AppTablesError;
  const std::string_view text = qox::fuzz::as_bytes(data, size);
  std::optional<AppTables> tables;
  try {
    tables = qox::scraper::parse_app_tables_text(text, "fuzz");
  } catch (const AppTablesError& e) {
    if (e.problems().empty()) finding("refused without a problem");
  }
  // The file reader gives the same answer as the text reader.
  try {
    const AppTables from_file = qox::scraper::load_app_tables(qox::fuzz::input_file(text, ".json"));
    if (!tables || !(from_file == *tables))
      finding("the file was accepted, the text was not (or differently)");
  } catch (const AppTablesError&) {
    if (tables) finding("the text was accepted, the file was not");
  }
  if (!tables) return 0;
  const std::string printed = qox::scraper::app_tables_text(*tables);
  try {
    if (!(qox::scraper::parse_app_tables_text(printed, "printed") == *tables))
      finding("printed tables read back different");
  } catch (const AppTablesError&) {
    finding("printed tables refused");
  }
  return 0;
}
