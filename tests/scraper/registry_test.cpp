// The source registry: the built-in target-app source, the lookup error, and the test seam
// that shadows and restores entries.
#include "agent/scraper/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "agent/scraper/sources/dewu.hpp"

namespace qox::scraper {
namespace {

// Two of these can share a name, so the tests compare the shared pointers to tell which instance a
// lookup gave.
class NamedSource : public PriceSource {
 public:
  explicit NamedSource(std::string name) : name_(std::move(name)) {}
  std::string source_name() const override { return name_; }
  bool open_product(ADBController&, const std::string&, const std::string&,
                    const std::filesystem::path&) override {
    return false;
  }
  std::optional<ProductSnapshot> collect(ADBController&, const std::filesystem::path&, bool) override {
    return std::nullopt;
  }

 private:
  std::string name_;
};

TEST(RegistryTest, DewuIsOneSharedInstance) {
  auto first = get_source("dewu");
  ASSERT_NE(std::dynamic_pointer_cast<DewuSource>(first), nullptr);
  EXPECT_EQ(first->source_name(), "dewu");
  EXPECT_EQ(get_source("dewu"), first);
}

TEST(RegistryTest, UnknownNameGivesTheLookupError) {
  // Lookup is exact: an empty name, another letter case and a trailing blank all count as unknown.
  for (const char* name : {"", "Dewu", "dewu ", "taobao"}) {
    try {
      get_source(name);
      // Without this line a lookup that returns normally would pass unnoticed. It is non-fatal, so
      // the remaining names are still tried.
      ADD_FAILURE() << "no error for '" << name << "'";
    } catch (const std::runtime_error& exc) {
      EXPECT_EQ(std::string(exc.what()), std::string("不支持的采集源: ") + name);
    }
  }
}

TEST(RegistryTest, TestSeamShadowsAndRestores) {
  // Taken before anything is shadowed, so the last check can compare identity.
  const auto real = get_source("dewu");

  auto extra = std::make_shared<NamedSource>("extra");
  testing::register_source(extra);
  EXPECT_EQ(get_source("extra"), extra);
  auto replacement = std::make_shared<NamedSource>("extra");
  testing::register_source(replacement);  // same name replaces
  EXPECT_EQ(get_source("extra"), replacement);
  // One removal clears the name although it was registered twice, so the second registration
  // overwrote the first instead of stacking on it.
  testing::unregister_source("extra");
  EXPECT_THROW(get_source("extra"), std::runtime_error);

  auto fake_dewu = std::make_shared<NamedSource>("dewu");
  testing::register_source(fake_dewu);
  EXPECT_EQ(get_source("dewu"), fake_dewu);
  testing::unregister_source("dewu");
  EXPECT_EQ(get_source("dewu"), real);  // the built-in instance comes back, not a new one
}

}  // namespace
}  // namespace qox::scraper
