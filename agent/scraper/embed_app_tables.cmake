# Writes OUTPUT, a C++ source whose builtin_app_tables_document() answers the text of INPUT (the
# target app's tables) unchanged. Run by the build whenever INPUT changes.
file(READ "${INPUT}" content)
string(FIND "${content}" ")qox_app_tables\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the text that ends the embedded string: )qox_app_tables\"")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_app_tables.cmake; edit that file, not this one.
#include \"agent/scraper/app_tables.hpp\"

namespace qox::scraper {

std::string_view builtin_app_tables_document() {
  static constexpr char text[] = R\"qox_app_tables(${content})qox_app_tables\";
  return {text, sizeof text - 1};
}

}  // namespace qox::scraper
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
