/*
 * Judges what a scrape read against the truth of the generated variation it ran on, and gathers
 * the results over a whole run. The settings turn one seed into a seed for each variation; a flow
 * is then run on an in-process phone, and its outcome is compared with the truth into a list of
 * findings. The keep functions write a variation with its truth and reading to disk, and the tally
 * groups the findings into a summary. Findings are the common currency: their kind decides how
 * they count, and the start of their text serves as a grouping key, so wording and grouping must
 * change together.
 */
#include "scraper/variations/checks.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "agent/scraper/price_source.hpp"
#include "agent/scraper/scrape_driver.hpp"
#include "agent/support/files.hpp"
#include "scraper/variations/phone.hpp"
#include "scraper/variations/rng.hpp"
#include "test_support.hpp"

namespace qox::variations {
namespace {

namespace fs = std::filesystem;

// Strings are put in curly quotes, so a text that happens to be null cannot be mistaken for a
// value that is absent.
template <class T>
std::string shown(const std::optional<T>& value) {
  if (!value) return "null";
  if constexpr (std::is_same_v<T, std::string>)
    return "“" + *value + "”";
  else
    return std::to_string(*value);
}

// A value the truth may or may not have, against the one read.
template <class T>
void compare_value(std::vector<Finding>& out, const std::string& field, const std::optional<T>& truth,
                   const std::optional<T>& read, bool required) {
  // Two absent values are equal too, so a field that neither side has gives no finding.
  if (truth == read) return;
  Finding finding;
  finding.field = field;
  finding.truth = shown(truth);
  finding.read = shown(read);
  // Only a value the truth has and the reading lacks counts as left out. A value read where the
  // truth has none, say 45900 against null, falls through to wrong, just like a differing value.
  if (truth && !read)
    finding.kind = required ? Finding::Kind::missing_required : Finding::Kind::missing;
  else
    finding.kind = Finding::Kind::wrong;
  out.push_back(std::move(finding));
}

// The reading has no null for stock: "unknown" is its way of claiming nothing, so it counts as
// left out. The reverse, a definite status where the truth is "unknown", is wrong.
void compare_stock(std::vector<Finding>& out, const std::string& field, const std::string& truth,
                   const std::string& read) {
  if (truth == read) return;
  Finding finding;
  finding.field = field;
  finding.truth = truth;
  finding.read = read;
  finding.kind = read == "unknown" ? Finding::Kind::missing : Finding::Kind::wrong;
  out.push_back(std::move(finding));
}

// Titles are plain strings. Turning an empty one into an absent value makes an unread title count
// as left out instead of wrong.
std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. Text that does not
// start with a number gives 0.
std::uint64_t parse_seed(const char* text) { return std::strtoull(text, nullptr, 0); }

// The first n characters of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  // Each round steps over one lead byte and then over its continuation bytes (10xxxxxx), so the
  // cut never falls inside a character. For “ab and n = 2 the result is 4 bytes: three for the
  // quote mark and one for the a.
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < n; ++chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// Whether `text` holds one of the alternatives joined with "|" ("" holds any text).
bool names_one_of(const std::string& text, const std::string& alternatives) {
  if (alternatives.empty()) return true;
  std::size_t from = 0;
  // With "a|b" the rounds look at a (from 0) and b (from 2); no further bar is found, so bar
  // becomes the size 3, from becomes 4 and the loop ends. After a trailing bar an empty name comes
  // up, which has to be skipped because an empty string is found in any text.
  while (from <= alternatives.size()) {
    const std::size_t bar = std::min(alternatives.find('|', from), alternatives.size());
    const std::string name = alternatives.substr(from, bar - from);
    if (!name.empty() && text.find(name) != std::string::npos) return true;
    from = bar + 1;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// Tally::add takes the first word of this text (WRONG, LEFT, left) or its first 40 characters as
// the key to group by, so a change of wording here regroups the summary.
std::string Finding::text() const {
  switch (kind) {
    case Kind::wrong:
      return "WRONG " + field + ": truth " + truth + ", posted " + read;
    case Kind::missing_required:
      return "LEFT OUT (must be read) " + field + ": truth " + truth;
    case Kind::missing:
      return "left out " + field + ": truth " + truth;
    case Kind::failed_fine:
      return "FAILED A FINE PAGE: " + read + " (truth " + truth + ")";
    case Kind::posted_for_failure:
      return "POSTED where the scrape must fail (" + truth + "): " + read;
    case Kind::wrong_failure:
      return "FAILURE DOES NOT SAY " + truth + ": " + read;
    case Kind::harm:
      return "HARM: " + read;
  }
  return {};
}

// Only the price is passed as required: leaving it out is missing_required, while the other fields
// left out, and an unknown stock status, are plain missing.
std::vector<Finding> compare_detail(const DetailTruth& truth, const scraper::ProductSnapshot& read) {
  std::vector<Finding> out;
  compare_value(out, "title", non_empty(truth.title), non_empty(read.title), false);
  compare_value(out, "article_number", truth.article_number, read.article_number, false);
  compare_value(out, "price", truth.price, read.price, true);
  compare_value(out, "market_price", truth.market_price, read.market_price, false);
  compare_value(out, "sold_count", truth.sold_count, read.sold_count, false);
  compare_stock(out, "stock_status", truth.stock_status, read.stock_status);
  return out;
}

FlowOutcome run_flow(const FlowVariation& variation, const fs::path& run_dir) {
  FlowOutcome outcome;
  // One clock object goes both to the phone and to the scrape as its sleeper, so the two share one
  // time. The phone seconds below are the difference between its readings before and after the
  // scrape.
  auto clock = std::make_shared<PhoneClock>();
  auto phone = std::make_shared<InProcessPhone>(variation.phone, clock);
  scraper::ScrapeRequest request;
  request.entry_type = variation.entry_type;
  request.entry_value = variation.entry_value;
  request.output_dir = run_dir;
  request.device_id = "SIMVAR01";
  request.adb = phone;
  request.sleeper = clock;
  request.collect_skus = variation.collect_skus;
  const double start = clock->now();
  {
    // The capture lasts only for this block, so its lines have to be copied into the outcome
    // before the block ends.
    qox::testing::NarrationCapture narration;
    try {
      // Assigned only when the scrape returns. After an exception the snapshot stays empty, which
      // is how compare_flow tells a failure from a result.
      outcome.snapshot = scraper::run_scrape(request);
    } catch (const scraper::LoginRequired& e) {
      // This handler has to stand before the general one, since the first match takes the
      // exception and only this one sets the login flag that compare_flow checks.
      outcome.error = e.what();
      outcome.login = true;
    } catch (const std::exception& e) {
      // Any other standard exception becomes the outcome's error text, so a failing scrape is
      // judged like any other outcome and does not end the run.
      outcome.error = e.what();
    }
    outcome.narration = narration.lines();
  }
  outcome.phone_seconds = clock->now() - start;
  outcome.harms = phone->harms();
  outcome.phone_log = phone->log();
  outcome.commands = phone->commands();
  return outcome;
}

std::vector<Finding> compare_flow(const FlowTruth& truth, const FlowOutcome& outcome) {
  std::vector<Finding> out;
  // Harms are reported first and whatever the outcome, so a scrape with a perfect snapshot still
  // gets a finding if the phone recorded one.
  for (const std::string& harm : outcome.harms) out.push_back({Finding::Kind::harm, "phone", "", harm});
  if (!truth.succeeds) {
    // A snapshot where failure was due is the whole verdict; there is no error message left to
    // check.
    if (outcome.snapshot) {
      out.push_back({Finding::Kind::posted_for_failure, "outcome", truth.failure_kind,
                     "“" + outcome.snapshot->title + "” price " + shown(outcome.snapshot->price)});
      return out;
    }
    // From here on the scrape failed as it should, and only its message is judged. Empty
    // failure_names accept any message, and so does a failure kind that none of the checks below
    // names.
    const std::string& error = outcome.error;
    if (truth.failure_kind == "dialog" && !names_one_of(error, truth.failure_names))
      out.push_back({Finding::Kind::wrong_failure, "outcome", "the dialog " + truth.failure_names, error});
    // A load error that says "请稍后再试" reads as risk control by the tables' own rule (a
    // network-error screen is one): that failure names it too.
    if (truth.failure_kind == "error_page" && !names_one_of(error, truth.failure_names) &&
        error.find("风控") == std::string::npos)
      out.push_back({Finding::Kind::wrong_failure, "outcome",
                     "the page that did not load (" + truth.failure_names + ")", error});
    if (truth.failure_kind == "risk_control" && error.find("风控") == std::string::npos)
      out.push_back({Finding::Kind::wrong_failure, "outcome", "risk control", error});
    // The login wall is recognised by the exception type run_flow caught, not by the wording of
    // the message.
    if (truth.failure_kind == "login" && !outcome.login)
      out.push_back({Finding::Kind::wrong_failure, "outcome", "the login wall", error});
    return out;
  }
  if (!outcome.snapshot) {
    // Some pages may either be read or fail. A failure is accepted only if its message holds one
    // of the allowed names, or if no names are given; a snapshot of such a page is still compared
    // in full below.
    if (truth.may_fail && names_one_of(outcome.error, truth.may_fail_names)) return out;
    out.push_back({Finding::Kind::failed_fine, "outcome", "price " + shown(truth.price), outcome.error});
    return out;
  }
  const scraper::ProductSnapshot& read = *outcome.snapshot;
  // The price and stock status a whole flow should post can differ from what the detail page alone
  // shows, so the flow's own truth replaces both before comparing.
  DetailTruth expected = truth.detail;
  expected.price = truth.price;
  expected.stock_status = truth.stock_status;
  // Without a main price on the page no market price is expected, even if the page shows one. With
  // a page price of null, a market price of 89900 and a flow price of 30900, the expected snapshot
  // has price 30900 and market price null.
  if (!truth.detail.price) expected.market_price = std::nullopt;
  for (Finding& finding : compare_detail(expected, read)) out.push_back(std::move(finding));
  // An empty option list means the options are not judged, unless options_checked is set; then any
  // quote read is one too many and is reported below.
  if (truth.options.empty() && !truth.options_checked) return out;
  std::set<std::string> seen;
  for (const scraper::SkuQuote& quote : read.skus) {
    const auto option = std::find_if(truth.options.begin(), truth.options.end(),
                                     [&](const OptionTruth& o) { return o.spec == quote.spec; });
    // A quote for an option that does not exist is wrong whatever its price, and it is not entered
    // in seen.
    if (option == truth.options.end()) {
      out.push_back({Finding::Kind::wrong, "option", "no option “" + quote.spec + "”",
                     "“" + quote.spec + "” " + shown(quote.price) + " " + quote.stock_status});
      continue;
    }
    // The insert fails for a spec already quoted. The repeat is reported once as such and its
    // values are not compared.
    if (!seen.insert(quote.spec).second) {
      out.push_back({Finding::Kind::wrong, "option “" + quote.spec + "”", "one quote", "a second quote"});
      continue;
    }
    // An option's price is required, so a null read for a priced option is missing_required; null
    // against null is a match.
    compare_value(out, "option “" + quote.spec + "” price", option->price, quote.price, true);
    // An unknown stock status gives no finding at all here, unlike in compare_stock, where it is
    // noted as left out.
    if (option->stock_status != quote.stock_status && quote.stock_status != "unknown")
      out.push_back({Finding::Kind::wrong, "option “" + quote.spec + "” stock", option->stock_status,
                     quote.stock_status});
  }
  // The loop above sees only what was read. This one finds the options that were never quoted, and
  // reports them as missing_required even when they have no price.
  for (const OptionTruth& option : truth.options) {
    if (seen.count(option.spec) == 0)
      out.push_back({Finding::Kind::missing_required, "option “" + option.spec + "”",
                     shown(option.price) + " " + option.stock_status, "not quoted"});
  }
  return out;
}

// ---- Settings -----------------------------------------------------------------------------------

RunSettings RunSettings::from_environment() {
  // A variable that is unset or empty leaves the default of its setting in place.
  RunSettings settings;
  if (const char* seed = std::getenv("QOX_VARIATION_SEED"); seed != nullptr && *seed != '\0')
    settings.seed = parse_seed(seed);
  // The value is a factor on each base count, not a count itself. Negative values become 0, which
  // count() still turns into one variation.
  if (const char* count = std::getenv("QOX_VARIATION_COUNT"); count != nullptr && *count != '\0')
    settings.scale = std::max(0.0, std::atof(count));
  if (const char* pick = std::getenv("QOX_VARIATION_PICK"); pick != nullptr && *pick != '\0')
    settings.pick = std::atoi(pick);
  if (const char* keep = std::getenv("QOX_VARIATION_KEEP"); keep != nullptr && *keep != '\0')
    settings.keep = fs::path(keep);
  // Any non-empty text other than exactly "0" turns this on.
  if (const char* further = std::getenv("QOX_VARIATION_FURTHER"); further != nullptr && *further != '\0')
    settings.further = std::string(further) != "0";
  return settings;
}

// Rounds to the nearest whole number and never goes below one: base 10 with scale 0.25 gives 2.5 +
// 0.5 = 3, and scale 0 gives 1.
int RunSettings::count(int base) const { return std::max(1, static_cast<int>(base * scale + 0.5)); }

// The seed depends only on the run's seed, the kind and the index, not on how many variations run.
// Picking index 7 alone therefore gives the same seed as index 7 of a full run.
std::uint64_t RunSettings::variation_seed(int kind, int index) const {
  return mix(mix(seed, static_cast<std::uint64_t>(kind)), static_cast<std::uint64_t>(index));
}

std::vector<int> RunSettings::indices(int base) const {
  // A picked index replaces the whole range and is not held against the count, so an index beyond
  // a scaled-down run can still be replayed.
  if (pick) return {*pick};
  std::vector<int> out;
  for (int i = 0; i < count(base); ++i) out.push_back(i);
  return out;
}

// ---- Keeping ------------------------------------------------------------------------------------

Json snapshot_truth_json(const FlowTruth& truth) {
  Json out{{"succeeds", truth.succeeds}};
  // For a scrape that must fail only the expected failure is written, since compare_flow looks at
  // no product values then.
  if (!truth.succeeds) {
    out["failure"] = truth.failure_kind;
    if (!truth.failure_names.empty()) out["failure_names"] = truth.failure_names;
    return out;
  }
  out["product"] = truth.product;
  out["detail"] = truth_json(truth.detail);
  out["price"] = truth.price ? Json(*truth.price) : Json();
  out["stock_status"] = truth.stock_status;
  out["options"] = truth_json(truth.options);
  return out;
}

// Every key has to be present, because at() throws on a missing one; a null stands for an absent
// value. Title and stock status may not be null.
DetailTruth detail_truth_from_json(const Json& json) {
  DetailTruth truth;
  truth.title = json.at("title").get<std::string>();
  if (!json.at("article_number").is_null())
    truth.article_number = json.at("article_number").get<std::string>();
  if (!json.at("price").is_null()) truth.price = json.at("price").get<std::int64_t>();
  if (!json.at("market_price").is_null()) truth.market_price = json.at("market_price").get<std::int64_t>();
  if (!json.at("sold_count").is_null()) truth.sold_count = json.at("sold_count").get<std::int64_t>();
  truth.stock_status = json.at("stock_status").get<std::string>();
  return truth;
}

void keep_detail(const fs::path& dir, const DetailVariation& variation,
                 const scraper::ProductSnapshot& read) {
  fs::create_directories(dir);
  std::string name = variation.id;
  // The id's # is replaced to give a plain file name; the dump and the JSON share that name, so
  // they can be matched up.
  std::replace(name.begin(), name.end(), '#', '_');
  support::write_file(dir / (name + ".xml"), variation.dump());
  Json perturbations = Json::array();
  for (const std::string& p : variation.perturbations) perturbations.push_back(p);
  const Json kept{{"what", variation.describe()},
                  {"perturbations", perturbations},
                  {"screen", Json{{"width", variation.screen.width}, {"height", variation.screen.height}}},
                  {"truth", truth_json(variation.truth())},
                  {"read", scraper::snapshot_json(read)}};
  support::write_file(dir / (name + ".json"), kept.dump(2) + "\n");
}

void keep_flow(const fs::path& dir, const FlowVariation& variation, const FlowOutcome& outcome,
               const fs::path& run_dir) {
  std::string name = variation.id;
  std::replace(name.begin(), name.end(), '#', '_');
  const fs::path target = dir / name;
  fs::create_directories(target);
  // Copying the run folder is best effort: with the error code passed in, a run folder that was
  // never made does not throw, and the truth and logs are still written.
  std::error_code ignored;
  fs::copy(run_dir, target / "run", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           ignored);
  Json kept{{"what", variation.describe()},
            {"entry", Json{{"type", variation.entry_type}, {"value", variation.entry_value}}},
            {"truth", snapshot_truth_json(variation.truth())}};
  kept["outcome"] = outcome.snapshot ? Json{{"snapshot", scraper::snapshot_json(*outcome.snapshot)}}
                                     : Json{{"error", outcome.error}};
  support::write_file(target / "truth.json", kept.dump(2) + "\n");
  support::write_file(target / "phone_log.txt", joined(outcome.phone_log));
  support::write_file(target / "narration.txt", joined(outcome.narration));
}

// ---- The tally ----------------------------------------------------------------------------------

std::string perturbation_kind(const std::string& perturbation) {
  // Reduces a description to its shape so that variations differing only in texts and numbers are
  // counted together: title “Dior” moved 12.5 px becomes title “…” moved N px.
  std::string out;
  bool in_quote = false;
  bool in_number = false;
  const std::string open = "“";
  const std::string close = "”";
  for (std::size_t i = 0; i < perturbation.size();) {
    // The quote marks take several bytes in UTF-8, so they are compared as whole strings and
    // skipped by their full length before the text is looked at byte by byte.
    if (perturbation.compare(i, open.size(), open) == 0) {
      in_quote = true;
      out += "“…”";
      i += open.size();
      continue;
    }
    if (perturbation.compare(i, close.size(), close) == 0) {
      in_quote = false;
      i += close.size();
      continue;
    }
    const char c = perturbation[i++];
    if (in_quote) continue;
    // A dot belongs to a number only after a digit: 12.5 gives one N, while .5 gives .N.
    const bool digit = (c >= '0' && c <= '9') || (in_number && c == '.');
    if (digit) {
      if (!in_number) out += 'N';
      in_number = true;
      continue;
    }
    in_number = false;
    out += c;
  }
  return out;
}

void Tally::add(const std::vector<std::string>& perturbations, const std::vector<Finding>& findings,
                const std::string& further) {
  ++variations_;
  const bool fails =
      std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.fails(); });
  if (fails) ++failing_;
  // The first use of a shape creates its pair with both counts at zero. An empty name stands for a
  // variation without a further shape.
  auto& [further_failing, further_seen] = by_further_[further];
  ++further_seen;
  if (fails) ++further_failing;
  // Each key counts once per variation, so by_finding_ holds numbers of variations. The omissions
  // below are counted per finding instead.
  std::set<std::string> counted;
  for (const Finding& finding : findings) {
    if (!finding.fails()) ++omissions_;
    std::string field = finding.field;
    // Option fields carry the option's spec, which would give each spec a line of its own. They
    // are folded into three names, so a wrong price of “30ml” and one of “50ml” both count under
    // WRONG option price.
    if (field.rfind("option “", 0) == 0)
      field = field.find(" price") != std::string::npos   ? "option price"
              : field.find(" stock") != std::string::npos ? "option stock"
                                                          : "option";
    std::string key = finding.text().substr(0, finding.text().find(' ')) + " " + field;
    // For these kinds the message says more than the field, so its beginning becomes the key. The
    // cut is by characters, because a cut by bytes could split a Chinese one.
    if (finding.kind == Finding::Kind::failed_fine || finding.kind == Finding::Kind::wrong_failure ||
        finding.kind == Finding::Kind::posted_for_failure || finding.kind == Finding::Kind::harm)
      key = first_chars(finding.text(), 40);
    if (counted.insert(key).second) ++by_finding_[key];
  }
  // A set, so that two perturbations of the same shape in one variation count once and a share
  // never exceeds the number of variations.
  std::set<std::string> kinds;
  for (const std::string& p : perturbations) kinds.insert(perturbation_kind(p));
  for (const std::string& kind : kinds) {
    auto& [failing, seen] = by_perturbation_[kind];
    ++seen;
    if (fails) ++failing;
  }
}

std::string Tally::summary() const {
  std::ostringstream out;
  out << variations_ << " variations, " << failing_ << " failing, " << omissions_
      << " values left out (counted)\n";
  std::vector<std::pair<int, std::string>> findings;
  for (const auto& [key, n] : by_finding_) findings.emplace_back(n, key);
  // Sorting through reverse iterators puts the highest counts first; equal counts are ordered by
  // key, backwards.
  std::sort(findings.rbegin(), findings.rend());
  if (!findings.empty()) out << "  by finding (variations):\n";
  for (const auto& [n, key] : findings) out << "    " << n << "  " << key << "\n";
  // One further shape at most per variation: its share is the shape's own.
  if (by_further_.size() > 1) {
    out << "  failing share by further shape (failing/with it):\n";
    std::vector<std::tuple<double, int, int, std::string>> shapes;
    // The division is sound because add() raises the seen count whenever it creates an entry, so
    // it is at least 1.
    for (const auto& [name, counts] : by_further_)
      shapes.emplace_back(static_cast<double>(counts.first) / counts.second, counts.first, counts.second,
                          name.empty() ? "(none)" : name);
    std::sort(shapes.rbegin(), shapes.rend());
    for (const auto& [rate, failing, seen, name] : shapes)
      out << "    " << failing << "/" << seen << "  " << name << "\n";
  }
  // A variation counts under each of its perturbations, so a high share here may come from another
  // perturbation it often occurs with.
  std::vector<std::tuple<double, int, int, std::string>> rates;
  for (const auto& [kind, counts] : by_perturbation_) {
    // Shapes that never failed are left out here, whereas the list of further shapes also shows
    // those with 0 failures.
    if (counts.first == 0) continue;
    rates.emplace_back(static_cast<double>(counts.first) / counts.second, counts.first, counts.second, kind);
  }
  // Sorted by share, then by number of failures: 2/4 stands above 1/2, as the same share with more
  // cases behind it.
  std::sort(rates.rbegin(), rates.rend());
  if (!rates.empty()) out << "  failing share by perturbation (failing/with it):\n";
  for (const auto& [rate, failing, seen, kind] : rates) {
    out << "    " << failing << "/" << seen << "  " << kind << "\n";
  }
  return out.str();
}

}  // namespace qox::variations
