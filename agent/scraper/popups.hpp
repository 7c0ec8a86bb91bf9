#pragma once
// Pop-ups over the target app: which control of a dump closes one, and the passes that dump, tap
// and pause until none is left.
#include <filesystem>
#include <optional>

#include "agent/scraper/dump_reader.hpp"

namespace qox::scraper {

class ADBController;

// The point one pop-up pass taps, trying in order: (a) the first node of each close id, taken
// when it has bounds; (b) the first node with bounds whose value is a close text, only when the
// dump holds a signature text or is a pop-up window (1 to OVERLAY_MAX_NODES nodes with bounds: a
// pop-up shown in a window of its own); (c) the declining button (a close text, or a short text
// starting with one of POPUP_DECLINE_PREFIXES: "暂不更新") of a dialog in a window of its own over
// the page, the topmost first, whatever the dialog says, or, when the dump shows a pop-up as in
// (b), of the whole dump (a pop-up drawn in the page's own window); (d) the only clickable
// Button/TextView/ImageView of a text-free dump of at most POPUP_MAX_NODES_WHEN_TEXTLESS nodes.
// Nothing when no way gives one.
// Reads and parses the dump once for all three ways.
std::optional<Point> popup_close_point(const std::filesystem::path& ui_file);

// Up to `rounds` passes of look ("popup_check_NN.xml"; the current look serves the first pass when
// nothing touched the screen since), find a close point, tap. Stops at a failed dump or a pass
// without a pop-up. Narrates "[popup] 关闭了 {n} 个弹窗" when it tapped. Returns the number of taps.
// A failed tap throws.
int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds = 3);

namespace testing {
// The window rule (b) and the textless rule (c) of popup_close_point, each on its own, reading the
// dump afresh: the reference the single-read pass is tested against.
bool is_overlay_window(const std::filesystem::path& ui_file);
std::optional<Point> textless_popup_close_center(const std::filesystem::path& ui_file);
// The dialog rule (c).
std::optional<Point> dialog_decline_center(const std::filesystem::path& ui_file);
// The declining button among all of a dump's nodes (rule (c) for a pop-up drawn in the page's window).
std::optional<Point> declining_button_center(const std::filesystem::path& ui_file);
}  // namespace testing

}  // namespace qox::scraper
