#pragma once
// The price source of the target app.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/scraper/base.hpp"

namespace qox::scraper {

class DewuSource final : public PriceSource {
 public:
  std::string source_name() const override { return "dewu"; }
  bool open_product(ADBController& adb, const std::string& entry_type, const std::string& entry_value,
                    const std::filesystem::path& output_dir, bool fast_mode = false) override;
  std::optional<ProductSnapshot> collect(ADBController& adb, const std::filesystem::path& output_dir,
                                         bool collect_skus = true, bool fast_mode = false) override;
  bool search(ADBController& adb, const std::string& query, const std::filesystem::path& output_dir,
              bool fast_mode = false);
};

}  // namespace qox::scraper
