// The desktop client's reading of a pasted command line (the page passes any text the user
// pasted); its answer goes back to the page as JSON.
#include "agent/gui/app.hpp"
#include "agent/support/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text from the page arrives as a JSON string, so it is always UTF-8.
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  if (!qox::support::is_valid_utf8(bytes)) return 0;
  static qox::gui::Api api([] {
    qox::gui::ApiOptions options;
    options.config =
        std::make_shared<qox::gui::ClientConfig>(std::filesystem::temp_directory_path(), nullptr);
    options.data_dir = [] { return std::filesystem::temp_directory_path(); };
    options.find_adb = [] { return std::optional<std::string>(); };
    return options;
  }());
  api.parse_command(std::string(bytes)).dump();
  qox::gui::split_command(std::string(bytes));
  return 0;
}
