/*
 * Each update rewrites the whole evidence.json: the record is read back, one key is replaced, and
 * the result is written out again.
 */
#include "agent/scraper/evidence.hpp"

#include <exception>

#include "agent/support/files.hpp"

namespace qox::scraper {
namespace {

void write(const std::filesystem::path& attempt_dir, const Json& record) {
  try {
    // The replace handler turns invalid UTF-8 into U+FFFD; the strict default would throw and lose
    // the whole record.
    support::write_file_atomic(attempt_dir / EVIDENCE_FILE, record.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    // The record explains the attempt; it is not worth failing it.
  }
}

}  // namespace

void start_evidence(const std::filesystem::path& attempt_dir, const Json& sections) {
  write(attempt_dir, sections.is_object() ? sections : Json::object());
}

void record_evidence(const std::filesystem::path& attempt_dir, const std::string& section, const Json& value) {
  Json record = read_evidence(attempt_dir);
  record[section] = value;
  write(attempt_dir, record);
}

Json read_evidence(const std::filesystem::path& attempt_dir) {
  try {
    Json record = Json::parse(support::read_file(attempt_dir / EVIDENCE_FILE));
    // Valid JSON such as [1] falls through to the empty object, since record[section] throws on an
    // array.
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace qox::scraper
