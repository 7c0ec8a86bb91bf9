#include "agent/scraper/extractors/dewu.hpp"

#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

// "[¥￥]\\s*\\d": a yen sign (half- or full-width), optional blanks, a digit (Unicode \\d, \\s).
const support::Regex kPriceLike{"[¥￥]\\s*\\d"};
// "/\\s*(?:ml|ML|g|G|克|片)": a price per unit.
const support::Regex kUnitPrice{"/\\s*(?:ml|ML|g|G|克|片)"};
// A capacity or packaging: "50ml", "100 g", "套装", "小样", ...
const support::Regex kSpecLike{"\\d+(?:\\.\\d+)?\\s*(?:ml|ML|g|G|克|片|支|条)|套装|礼盒|正装|小样|原盒"};

}  // namespace

bool looks_like_price(std::string_view value) { return kPriceLike.contains(value); }

bool is_unit_price(std::string_view value) { return kUnitPrice.contains(value); }

bool looks_like_spec(std::string_view value) { return kSpecLike.contains(value); }

std::string normalize_title(std::string_view value) {
  // The detail page folds long titles behind a trailing "+"; it is a control, not text.
  static const support::Regex kFoldMarker{"[\\s·]*\\+\\s*$"};
  return support::trim(kFoldMarker.replace_all(value, ""));
}

Json node_json(const UiNode& node) {
  Json bounds = Json::array();
  for (const std::int64_t b : node.bounds) bounds.push_back(b);
  return Json{{"id", node.resource_id}, {"bounds", std::move(bounds)}, {"text", node_value(node)}};
}

Json Proof::to_json(const std::filesystem::path& dump) const {
  Json out = Json::object();
  out["value"] = value;
  if (value.is_null()) {
    out["left_out"] = left_out;
  } else {
    out["rule"] = rule;
  }
  if (node) {
    out["dump"] = dump.filename().string();
    out["node"] = node_json(*node);
  }
  return out;
}

Json DetailReading::evidence(const std::filesystem::path& dump) const {
  Json out = Json::object();
  for (const auto& [field, proof] : proofs) out[field] = proof.to_json(dump);
  return out;
}

}  // namespace qox::scraper
