/*
 * Builds the view trees of a shopping app's screens from specs, and works out the values those
 * screens stand for. Helpers return Ui nodes with absolute bounds on a page 1080 wide, and the
 * draw_ functions nest them into windows. A detail page must pass through lay_out first, since
 * drawing, max_scroll and detail_truth read the positions it stores. The panel is drawn from a
 * PanelSpec and a PanelState; swipe_panel changes that state using the same place_groups geometry
 * that draw_panel uses. The truth functions read the specs and not the drawn trees, so a change in
 * drawing may need a matching change there.
 */
#include "scraper/variations/pages.hpp"

#include <algorithm>
#include <cmath>

namespace qox::variations {
namespace {

// The toolbar's lower edge. sticky_price_bar starts at the same height but writes 180 as a
// literal, so the two must be changed together.
constexpr int kToolbarBottom = 180;
// Height kept free under the detail page's list. The list's end, the bar's top and max_scroll all
// derive from it, so the last content can scroll clear of the bar.
constexpr int kBottomBarHeight = 168;

// Texts that name an ordinary packaging. option_spec leaves them out of an option's name when
// something more telling is there.
const char* const kPlainForms[] = {"正装", "标准装", "单瓶装"};

// Compares the whole text, so a longer text that merely contains one of the forms is not plain.
bool is_plain_form(const std::string& text) {
  return std::any_of(std::begin(kPlainForms), std::end(kPlainForms),
                     [&](const char* plain) { return text == plain; });
}

// Drops ASCII blanks only. Working byte by byte is fine for Chinese text, because no byte of a
// multi-byte UTF-8 character equals a blank.
std::string without_blanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// Shared by the bottom bar, which picks the button's action with it, and by detail_truth, which
// reads the stock status from it. Keeping one test makes the drawn button and the expected status
// agree.
bool sold_out_text(const std::string& text) { return text == "到货通知" || text == "到货提醒"; }

// The page's root: window, decor, content, and the activity's own layout of the given height.
Ui app_window(int bottom, std::vector<Ui> children) {
  Ui activity = layout("android.widget.RelativeLayout", {0, 0, 1080, bottom}, std::move(children));
  Ui content =
      layout("android.widget.FrameLayout", {0, 0, 1080, bottom}, {std::move(activity)}, "android:id/content");
  Ui decor = layout("android.widget.LinearLayout", {0, 0, 1080, bottom}, {std::move(content)});
  return layout("android.widget.FrameLayout", {0, 0, 1080, bottom}, {std::move(decor)});
}

// The view stays clickable even when the action is empty; many callers pass "" for controls that
// the page shows but gives no action.
Ui clickable_text(std::string text, Rect bounds, std::string action, std::string id = {}) {
  Ui view = text_view(std::move(text), bounds, std::move(id));
  view.clickable = true;
  view.focusable = true;
  view.action = std::move(action);
  return view;
}

// One cell of a row between x1 and x2: centred on the row unless it says where its top lies; its
// text in the content description when the app draws it so.
Ui cell_view(const Cell& cell, const Row& row, int x1, int x2) {
  // A negative top asks for centring. In a row at y 600 of height 80, a cell of font 40 gets top
  // 620, while a cell with top 10 lies at 610.
  const int top = cell.top >= 0 ? row.y + cell.top : row.y + (row.height - cell.font) / 2;
  // With as_desc the text stays empty and the words go to the description alone, so a reader that
  // looks only at texts finds a blank node here.
  Ui view = text_view(cell.as_desc ? std::string() : cell.text, {x1, top, x2, top + cell.font});
  if (cell.as_desc) view.desc = cell.text;
  return view;
}

// A row of cells: left cells from x 40 rightwards, right cells against x 1040.
Ui draw_row(const Row& row) {
  std::vector<Ui> nodes;
  int x = 40;
  std::vector<const Cell*> right;
  for (const Cell& cell : row.cells) {
    // Right cells are set aside, because their places can only be counted back from the right edge
    // once the last of them is known.
    if (cell.right) {
      right.push_back(&cell);
      continue;
    }
    // The gap is skipped for the row's very first cell only. If a right cell opens the row, the
    // first left cell still gets its gap and starts beyond x 40.
    if (&cell != &row.cells.front()) x += cell.gap;
    // An empty text would measure as nothing useful, so such a cell gets a fixed width of 180 and
    // still takes up room in the row.
    const int width = cell.text.empty() ? 180 : text_width(cell.text, cell.font);
    nodes.push_back(cell_view(cell, row, x, x + width));
    x += width;
  }
  int end = 1040;
  // Going backwards puts the last right cell flush against 1040 and each earlier one to its left,
  // so they read in spec order. The gap subtracted is that of the cell just placed, so it
  // separates a cell from the one before it. The nodes themselves end up in reverse order in the
  // tree.
  for (auto cell = right.rbegin(); cell != right.rend(); ++cell) {
    const int width = text_width((*cell)->text, (*cell)->font);
    nodes.push_back(cell_view(**cell, row, end - width, end));
    end -= width + (*cell)->gap;
  }
  // A lone cell is returned bare, without a row container, so the tree's depth differs between
  // rows of one cell and rows of several.
  if (nodes.size() == 1) return nodes.front();
  return layout("android.widget.LinearLayout", {0, row.y, 1080, row.y + row.height}, std::move(nodes));
}

// The scrolling content of the detail page, in content coordinates; `bottom` is set to its end.
std::vector<Ui> detail_content(const DetailSpec& page, int& bottom) {
  // Positions here ignore scrolling; draw_detail_page shifts and clips the result afterwards. From
  // info_bottom on, each block draws at the running y and then advances it. A new block has to
  // advance y too, or the next one overlaps it and max_scroll comes out too short.
  std::vector<Ui> items;
  // The main image, or a video player in its place.
  if (page.video) {
    // The player fills the image's area, and its controls hang on that height: with b = 1080 the
    // play button spans 480 to 600 and the mute button 880 to 960.
    const int b = page.image_bottom;
    Ui video = layout("android.view.TextureView", {0, 0, 1080, b});
    Ui play = image_view({480, b / 2 - 60, 600, b / 2 + 60}, "", "播放");
    play.clickable = true;
    Ui mute = image_view({960, b - 200, 1040, b - 120}, "", "静音");
    mute.clickable = true;
    Ui player = layout("android.widget.FrameLayout", {0, 0, 1080, b},
                       {std::move(video), std::move(play), std::move(mute),
                        text_view("00:15", {40, b - 180, 160, b - 140})});
    Ui pager = layout("androidx.viewpager.widget.ViewPager", {0, 0, 1080, b}, {std::move(player)});
    pager.scrollable = true;
    items.push_back(
        layout("android.widget.FrameLayout", {0, 0, 1080, b},
               {std::move(pager), layout("android.widget.LinearLayout", {400, b - 90, 680, b - 30},
                                         {clickable_text("视频", {400, b - 90, 530, b - 30}, ""),
                                          clickable_text("图片", {550, b - 90, 680, b - 30}, "")})}));
  } else {
    // A single picture with its page counter. Unlike the video form, it has a resource id and
    // reacts to a long press.
    Ui image = image_view({0, 0, 1080, page.image_bottom}, "ivFocusImage");
    image.clickable = true;
    image.focusable = true;
    image.long_clickable = true;
    Ui pager =
        layout("androidx.viewpager.widget.ViewPager", {0, 0, 1080, page.image_bottom}, {std::move(image)});
    pager.scrollable = true;
    items.push_back(layout(
        "android.widget.FrameLayout", {0, 0, 1080, page.image_bottom},
        {std::move(pager), text_view("1/6", {960, page.image_bottom - 60, 1040, page.image_bottom - 20})}));
  }
  // The strip lies directly under the image, in the 60 pixels below image_bottom. It does not move
  // y, so rows_top has to leave room for it.
  if (!page.strip.empty()) {
    std::vector<Ui> texts;
    int x = 40;
    for (const std::string& text : page.strip) {
      const int width = text_width(text, 40);
      texts.push_back(text_view(text, {x, page.image_bottom + 10, x + width, page.image_bottom + 50}));
      x += width + 24;
    }
    items.push_back(layout("android.widget.LinearLayout",
                           {0, page.image_bottom, 1080, page.image_bottom + 60}, std::move(texts)));
  }
  // The price area and the title.
  int y = page.rows_top;
  // The container reaches 10 pixels beyond the first and last row. Its extent comes from front()
  // and back(), so the rows must be in order from top to bottom, as lay_out leaves them.
  if (!page.rows.empty()) {
    std::vector<Ui> rows;
    for (const Row& row : page.rows) rows.push_back(draw_row(row));
    const int top = page.rows.front().y - 10;
    const int end = page.rows.back().y + page.rows.back().height + 10;
    items.push_back(layout("android.widget.RelativeLayout", {0, top, 1080, end}, std::move(rows)));
  }
  // A one-part title is a single clickable node, whereas the two-part form below has plain nodes
  // in a container. An empty title_text draws no title at all, even if a second line is set.
  if (!page.title_text.empty() && page.title_second.empty()) {
    Ui title = text_view(page.title_text, {40, page.title_y, 1040, page.title_y + page.title_height});
    title.clickable = true;
    title.focusable = true;
    items.push_back(std::move(title));
  } else if (!page.title_text.empty()) {
    // Two nodes, one per line, the second as wide as its text.
    const int t = page.title_y;
    Ui first = text_view(page.title_text, {40, t, 1040, t + 56});
    // The width follows the text at font 44 but stops at x 1040, so a short second line gets a
    // narrow box while the first line's box spans the full width.
    Ui second = text_view(page.title_second,
                          {40, t + 64, std::min(1040, 40 + text_width(page.title_second, 44)), t + 120});
    items.push_back(
        layout("android.widget.LinearLayout", {40, t, 1040, t + 120}, {std::move(first), std::move(second)}));
  }
  for (const Row& line : page.lines) items.push_back(draw_row(line));
  // Everything below starts at the end that lay_out worked out for title, rows and lines.
  y = page.info_bottom;
  // Shared by the two places an article number can appear: near the top, or far down in the
  // parameters. The inline form joins key, separator and number in one node. The other forms give
  // key and number a node each, followed on the same line by a date pair that a reader must not
  // take for the number.
  const auto article_row = [&](int top) {
    if (page.article_form == ArticleForm::inline_text) {
      const std::string text = page.article_key + page.article_separator + page.article;
      return layout("android.widget.LinearLayout", {40, top, 1040, top + 60},
                    {text_view(text, {40, top + 6, 40 + text_width(text, 44), top + 54})});
    }
    const int key_end = 40 + text_width(page.article_key, 44);
    return layout("android.widget.LinearLayout", {40, top, 1040, top + 60},
                  {text_view(page.article_key, {40, top + 6, key_end, top + 54}),
                   text_view(page.article, {key_end + 20, top + 6, key_end + 360, top + 54}),
                   text_view("发售日期", {560, top + 6, 720, top + 54}),
                   text_view("2019.09", {740, top + 6, 1040, top + 54})});
  };
  // The two forms near the top are placed here; below_first_screen waits until after the reviews.
  if (page.article_form == ArticleForm::inline_text || page.article_form == ArticleForm::neighbour) {
    items.push_back(article_row(y));
    y += 80;
  }
  if (page.bundle) {
    // A block for a bundle offer, 310 tall in all: a heading with an optional saving at the right,
    // then a card with picture, title, optional price and optional count. Its price is a second
    // amount on the page, and detail_truth takes no account of it.
    const BundleSpec& b = *page.bundle;
    std::vector<Ui> head{text_view(b.heading, {40, y + 10, 40 + text_width(b.heading, 44), y + 54})};
    if (!b.saving.empty())
      head.push_back(text_view(b.saving, {1040 - text_width(b.saving, 36), y + 14, 1040, y + 50}));
    items.push_back(layout("android.widget.LinearLayout", {0, y, 1080, y + 64}, std::move(head)));
    std::vector<Ui> card{image_view({40, y + 80, 240, y + 280}),
                         text_view(b.title, {260, y + 90, 1040, y + 146})};
    if (!b.price.empty())
      card.push_back(text_view(b.price, {260, y + 170, 260 + text_width(b.price, 44), y + 214}));
    if (!b.count.empty())
      card.push_back(text_view(b.count, {1040 - text_width(b.count, 36), y + 174, 1040, y + 210}));
    items.push_back(button("android.widget.RelativeLayout", {0, y + 70, 1080, y + 290}, "", std::move(card)));
    y += 310;
  }
  if (!page.entry_text.empty()) {
    // The row that opens the specification panel. Its action is the same as the buy button's when
    // the item can be bought.
    Ui entry = button("android.widget.RelativeLayout", {0, y, 1080, y + 100}, "open_panel",
                      {text_view(page.entry_text, {40, y + 20, 240, y + 80}),
                       text_view(page.entry_summary, {260, y + 20, 900, y + 80}),
                       image_view({1000, y + 30, 1040, y + 70})});
    items.push_back(std::move(entry));
    y += 120;
  }
  for (const std::string& note : page.service) {
    items.push_back(layout("android.widget.LinearLayout", {0, y, 1080, y + 80},
                           {text_view(note, {40, y + 16, 1040, y + 64})}));
    y += 84;
  }
  // Without a heading the reviews are left out too, even if the spec lists some.
  if (!page.review_heading.empty()) {
    items.push_back(text_view(page.review_heading, {40, y + 16, 400, y + 76}));
    y += 90;
    // Counts the reviewers so that their names differ: the first ends in 3, the next in 4.
    int n = 0;
    for (const std::string& review : page.reviews) {
      items.push_back(layout("android.widget.LinearLayout", {0, y, 1080, y + 170},
                             {image_view({40, y + 10, 100, y + 70}),
                              text_view("得物用户***" + std::to_string(3 + n++), {120, y + 20, 520, y + 60}),
                              text_view(review, {40, y + 80, 1040, y + 160})}));
      y += 180;
    }
  }
  if (page.article_form == ArticleForm::below_first_screen) {
    // The product's story as pictures, then its parameters.
    items.push_back(text_view("商品详情", {40, y + 20, 400, y + 80}));
    items.push_back(image_view({0, y + 100, 1080, y + 1500}));
    y += 1520;
    items.push_back(text_view("商品参数", {40, y + 10, 400, y + 70}));
    y += 90;
    items.push_back(article_row(y));
    y += 80;
  }
  // Recommendations carry prices of other products. As with the reviews, an empty heading drops
  // the cards as well.
  if (!page.rec_heading.empty()) {
    items.push_back(text_view(page.rec_heading, {40, y + 20, 500, y + 80}));
    y += 100;
    std::vector<Ui> cards;
    int i = 0;
    for (const RecCard& card : page.rec_cards) {
      // Cards stand side by side, 330 wide in steps of 350. Three of them fill 20 to 1050; nothing
      // here wraps a fourth to a new line.
      const int x = 20 + 350 * i++;
      cards.push_back(button("android.widget.LinearLayout", {x, y, x + 330, y + 420}, "",
                             {image_view({x + 10, y, x + 320, y + 250}),
                              text_view(card.title, {x + 10, y + 260, x + 320, y + 350}),
                              text_view(card.price, {x + 10, y + 360, x + 320, y + 410})}));
    }
    if (!cards.empty())
      items.push_back(layout("android.widget.LinearLayout", {20, y, 1060, y + 420}, std::move(cards)));
    y += 440;
  }
  // The margin of 40 counts as content, so at full scroll the last block stands clear of the
  // bottom bar.
  bottom = y + 40;
  return items;
}

// Draws the fixed bar that ends at the given bottom. The buy button's action depends on its state:
// none when disabled, "notify" for a sold-out text, otherwise "open_panel".
Ui detail_bottom_bar(const DetailSpec& page, int bottom) {
  const int top = bottom - kBottomBarHeight;
  const bool notify = sold_out_text(page.buy_text);
  Ui collect =
      button("android.widget.LinearLayout", {0, top, 180, bottom}, "",
             {image_view({60, top + 18, 120, top + 78}), text_view("收藏", {40, top + 88, 140, top + 138})});
  Ui service = button(
      "android.widget.LinearLayout", {180, top, 360, bottom}, "",
      {image_view({240, top + 18, 300, top + 78}), text_view("客服", {220, top + 88, 320, top + 138})});
  // Disabled is tested before the sold-out text, so a disabled button has no action whatever it
  // says.
  Ui buy = button("android.widget.FrameLayout", {600, top + 20, 1040, bottom - 20},
                  page.buy_disabled ? ""
                  : notify          ? "notify"
                                    : "open_panel",
                  {}, "buyButton");
  buy.enabled = !page.buy_disabled;
  // The wording sits either on the button node itself or on a child. In the second form the
  // clickable node has no text, and a reader has to link the two.
  if (page.buy_text_on_button)
    buy.text = page.buy_text;
  else
    buy.children.push_back(text_view(page.buy_text, {700, top + 48, 940, top + 120}));
  return layout("android.widget.LinearLayout", {0, top, 1080, bottom},
                {std::move(collect), std::move(service), std::move(buy)});
}

// The tabs are optional: draw_detail_page asks for them when the page has them permanently or when
// the sticky bar shows. Only the first tab is marked as selected, however far the page is
// scrolled.
Ui detail_toolbar(bool tabs) {
  Ui back = image_view({16, 96, 112, 168}, "", "返回");
  back.clickable = true;
  back.action = "back";
  Ui share = image_view({860, 96, 956, 168}, "", "分享");
  share.clickable = true;
  Ui more = image_view({968, 96, 1064, 168}, "", "更多");
  more.clickable = true;
  std::vector<Ui> children{std::move(back)};
  if (tabs) {
    const char* names[] = {"商品", "评价", "详情", "推荐"};
    std::vector<Ui> row;
    for (int i = 0; i < 4; ++i) {
      Ui tab = clickable_text(names[i], {220 + 150 * i, 100, 340 + 150 * i, 164}, "");
      tab.selected = i == 0;
      row.push_back(std::move(tab));
    }
    children.push_back(layout("android.widget.LinearLayout", {220, 100, 820, 164}, std::move(row)));
  }
  children.push_back(std::move(share));
  children.push_back(std::move(more));
  return layout("android.widget.RelativeLayout", {0, 84, 1080, kToolbarBottom}, std::move(children));
}

// The bar a page shows at its top once scrolled down: the tabs, and the price beside a short title.
Ui sticky_price_bar(const DetailSpec& page) {
  // The bar repeats the price higher up on the screen, without the row's other cells. It takes the
  // first price row that holds a price and leaves the price out if there is none.
  std::vector<Ui> children{image_view({0, 180, 1080, 300})};
  for (const Row& row : page.rows) {
    if (!row.price_row || !row.price) continue;
    children.push_back(text_view("¥" + amount_digits(*row.price, true), {40, 200, 300, 260}));
    break;
  }
  // Takes the first nine characters, not bytes, because cutting inside a UTF-8 sequence would
  // leave broken text. "Dior迪奥真我香水" becomes "Dior迪奥真我香…".
  std::string title;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < page.title.size() && chars < 9; ++chars) {
    const unsigned char c = static_cast<unsigned char>(page.title[i]);
    // The lead byte tells how long the character is: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four. Most Chinese characters take three.
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    title += page.title.substr(i, length);
    // The position moves by whole characters here, while the loop header counts only the
    // characters taken.
    i += length;
  }
  children.push_back(text_view(title + "…", {320, 206, 900, 254}));
  return layout("android.widget.RelativeLayout", {0, 180, 1080, 300}, std::move(children));
}

// A dialog drawn inside the page's own window: a dim layer over the whole page that takes every tap,
// the dialog's box on it.
Ui dialog_layer(const DialogSpec& dialog, int bottom);

}  // namespace

// ---- The screen ---------------------------------------------------------------------------------

int ScreenSpec::ref_height() const { return static_cast<int>(std::lround(height / scale())); }

// Height of the navigation bar for each kind. NavBar::none gives 0, and so does a value outside
// the enum.
int ScreenSpec::nav_height() const {
  switch (nav) {
    case NavBar::buttons:
      return 168;
    case NavBar::gesture:
      return 48;
    case NavBar::none:
      return 0;
  }
  return 0;
}

// A one-line description in words, such as "1080x2400, gesture navigation bar, status bar window".
// It gives the screen's own width and height, not the reference height that drawing uses.
std::string ScreenSpec::describe() const {
  std::string out = std::to_string(width) + "x" + std::to_string(height);
  out += nav == NavBar::buttons   ? ", three-button navigation bar"
         : nav == NavBar::gesture ? ", gesture navigation bar"
                                  : ", no navigation bar window";
  if (status_bar) out += ", status bar window";
  return out;
}

// The windows the system adds to the app's. The status bar comes first, and the navigation bar
// fills the space from the app's bottom to the screen's reference height. Both are left out when
// the screen has none, so the result may be empty.
std::vector<Ui> system_windows(const ScreenSpec& screen) {
  std::vector<Ui> windows;
  if (screen.status_bar) windows.push_back(status_bar("10:42"));
  if (screen.nav != NavBar::none)
    windows.push_back(
        navigation_bar(screen.app_bottom(), screen.ref_height(), screen.nav == NavBar::buttons));
  return windows;
}

// ---- Amounts ------------------------------------------------------------------------------------

std::string amount_digits(std::int64_t fen, bool thousands) {
  // Amounts are whole fen, so no rounding occurs. With thousands set, 115000 gives "1,150"; 45890
  // gives "458.9" and 45805 gives "458.05".
  const std::int64_t yuan = fen / 100;
  const std::int64_t cents = fen % 100;
  std::string digits = std::to_string(yuan);
  if (thousands) {
    // Commas go in from the right, so an insertion does not disturb the places still to come:
    // "1234567" becomes "1234,567" and then "1,234,567". Three digits or fewer start at 0 or below
    // and get none.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
      digits.insert(static_cast<std::size_t>(at), ",");
  }
  // Whole yuan show no fraction and a trailing zero is dropped. Below ten fen the zero after the
  // point has to be written out, or 5 fen would read as 50.
  if (cents != 0) {
    if (cents % 10 == 0)
      digits += "." + std::to_string(cents / 10);
    else
      digits += (cents < 10 ? ".0" : ".") + std::to_string(cents);
  }
  return digits;
}

// The currency sign in its full-width or narrow form. These are two different characters, so a
// reader has to accept both.
std::string yen(const AmountStyle& style) { return style.full_width ? "￥" : "¥"; }

std::string amount_text(std::int64_t fen, const AmountStyle& style) {
  return yen(style) + (style.spaced ? " " : "") + amount_digits(fen, style.thousands);
}

// ---- Dialogs ------------------------------------------------------------------------------------

namespace {

// Sets the package on the view and on every view below it. It must run after the tree is complete,
// as views added later keep the package they were built with.
void set_package(Ui& view, const std::string& package) {
  view.package = package;
  for (Ui& child : view.children) set_package(child, package);
}

// The dialog's box and its close control.
std::vector<Ui> dialog_parts(const DialogSpec& dialog) {
  // Lays the dialog out in absolute coordinates within its bounds. The texts stack downwards from
  // the top and the buttons hang from the box's bottom. Nothing checks that they stay apart, so
  // the bounds must be tall enough for the body. draw_dialog and dialog_layer both build on this.
  const Rect& b = dialog.bounds;
  const bool close_control = !dialog.close_id.empty() || dialog.anonymous_close;
  // A close control sits under the box, not in it, so the box gives up 140 pixels. With y2 = 1600
  // the box ends at 1460 and the control spans 1490 to 1590.
  const int box_bottom = close_control ? b.y2 - 140 : b.y2;
  std::vector<Ui> inside;
  int y = b.y1 + 60;
  inside.push_back(image_view({b.x1, b.y1, b.x2, box_bottom}));
  inside.push_back(text_view(dialog.title, {b.x1 + 60, y, b.x2 - 60, y + 80}));
  y += 100;
  // The amount is optional, and the body moves up by 160 when there is none.
  if (!dialog.amount.empty()) {
    inside.push_back(text_view(dialog.amount, {b.x1 + 240, y, b.x2 - 240, y + 140}));
    y += 160;
  }
  for (const std::string& line : dialog.body) {
    inside.push_back(text_view(line, {b.x1 + 60, y, b.x2 - 60, y + 60}));
    y += 70;
  }
  const int buttons_top = box_bottom - 200;
  const int mid = (b.x1 + b.x2) / 2;
  // Two buttons share the row with a gap of 40 around the middle. A lone button takes the row's
  // width, the positive one inset further. With both texts empty the dialog has no buttons and
  // depends on its close control, if it has one.
  if (!dialog.negative.empty() && !dialog.positive.empty()) {
    inside.push_back(
        layout("android.widget.LinearLayout", {b.x1 + 60, buttons_top, b.x2 - 60, buttons_top + 140},
               {clickable_text(dialog.negative, {b.x1 + 60, buttons_top, mid - 20, buttons_top + 140},
                               "dialog_negative", dialog.negative_id),
                clickable_text(dialog.positive, {mid + 20, buttons_top, b.x2 - 60, buttons_top + 140},
                               "dialog_positive")}));
  } else if (!dialog.negative.empty()) {
    inside.push_back(clickable_text(dialog.negative, {b.x1 + 60, buttons_top, b.x2 - 60, buttons_top + 140},
                                    "dialog_negative", dialog.negative_id));
  } else if (!dialog.positive.empty()) {
    inside.push_back(clickable_text(dialog.positive, {b.x1 + 120, buttons_top, b.x2 - 120, buttons_top + 140},
                                    "dialog_positive"));
  }
  Ui box = layout("android.widget.RelativeLayout", {b.x1, b.y1, b.x2, box_bottom}, std::move(inside));
  std::vector<Ui> parts{std::move(box)};
  // The control may come without an id: anonymous_close asks for it even when close_id is empty,
  // and then only its place and clickability give it away.
  if (close_control) {
    Ui close = image_view({mid - 50, b.y2 - 110, mid + 50, b.y2 - 10}, dialog.close_id);
    close.clickable = true;
    close.focusable = true;
    close.action = "dialog_close";
    parts.push_back(std::move(close));
  }
  return parts;
}

}  // namespace

Ui draw_dialog(const DialogSpec& dialog) {
  // The dialog as a window of its own, no larger than its bounds, so nothing in its tree stands
  // for the page around it. dialog_layer is the counterpart for a dialog inside the page's window.
  const Rect& b = dialog.bounds;
  Ui content = layout("android.widget.FrameLayout", b, dialog_parts(dialog), "android:id/content");
  Ui window = layout("android.widget.FrameLayout", b, {std::move(content)});
  // A dialog from another package has the whole tree relabelled, content frame included, so no
  // node is left looking like the app's.
  if (dialog.package != kAppPackage) set_package(window, dialog.package);
  return window;
}

namespace {

Ui dialog_layer(const DialogSpec& dialog, int bottom) {
  // The dim layer comes first and the dialog's parts after it, following Android's order in which
  // later children lie on top. It is clickable but has no action, so a tap beside the box lands on
  // it and not on the page's controls.
  Ui dim = layout("android.view.View", {0, 0, 1080, bottom});
  dim.clickable = true;
  std::vector<Ui> parts{std::move(dim)};
  for (Ui& part : dialog_parts(dialog)) parts.push_back(std::move(part));
  return layout("android.widget.FrameLayout", {0, 0, 1080, bottom}, std::move(parts));
}

}  // namespace

// ---- The detail page ----------------------------------------------------------------------------

void lay_out(DetailSpec& page) {
  // Stacks title, rows and lines from rows_top and stores each position in the page. With rows_top
  // 1100, one row of 80 and a title of 120, the row lies at 1100, the title at 1200 and the lines
  // start at 1336. With title_first the title is at 1100 and the row at 1240. Call it again after
  // changing a height, a row or the title's order.
  int y = page.rows_top;
  if (page.title_first) {
    page.title_y = y;
    y += page.title_height + 20;
  }
  for (Row& row : page.rows) {
    row.y = y;
    y += row.height + 14;
  }
  if (!page.title_first) {
    page.title_y = y + 6;
    y = page.title_y + page.title_height + 16;
  } else {
    y += 10;
  }
  for (Row& line : page.lines) {
    line.y = y;
    y += line.height + 14;
  }
  // The end of this block is where detail_content continues with the article number and the rest.
  page.info_bottom = y;
}

// Draws the whole content only to learn its end, then throws the views away. Measuring with the
// drawing code keeps the limit right when a block is added. Content ending at 3000 with an app
// bottom of 2232 allows 3000 - 2064 = 936; content that fits gives 0.
int max_scroll(const DetailSpec& page, const ScreenSpec& screen) {
  int bottom = 0;
  detail_content(page, bottom);
  return std::max(0, bottom - (screen.app_bottom() - kBottomBarHeight));
}

// One app window at the given scroll. The scroll is used as it is, so callers have to keep it
// between 0 and max_scroll. The children go from back to front: list, sticky bar, toolbar, bottom
// bar, dialog.
Ui draw_detail_page(const DetailSpec& page, const ScreenSpec& screen, int scroll) {
  const int bottom = screen.app_bottom();
  const int list_bottom = bottom - kBottomBarHeight;
  int content_bottom = 0;
  Ui list = layout("androidx.recyclerview.widget.RecyclerView", {0, 0, 1080, list_bottom},
                   detail_content(page, content_bottom));
  list.scrollable = true;
  // Shift first, then clip. Clipping in unscrolled coordinates would throw away the very items
  // that scrolling brings into view.
  for (Ui& item : list.children) shift(item, -scroll);
  clip_children(list, 0, list_bottom);
  std::vector<Ui> children{std::move(list)};
  // The sticky bar appears beyond 600, not at it, and the tabs below follow the same condition so
  // that both appear together.
  if (page.sticky_bar && scroll > 600) children.push_back(sticky_price_bar(page));
  children.push_back(detail_toolbar(page.tabs || (page.sticky_bar && scroll > 600)));
  children.push_back(detail_bottom_bar(page, bottom));
  // An in-page dialog is added last, so its dim layer covers the toolbar and both bars as well.
  if (page.dialog && page.dialog_in_page && !page.dialog_alone)
    children.push_back(dialog_layer(*page.dialog, bottom));
  return app_window(bottom, std::move(children));
}

// All windows of the moment: the page, a dialog with its own window, then the system's. The flag
// with_dialog concerns such separate dialogs only; one drawn in the page comes from
// draw_detail_page whatever the flag.
std::vector<Ui> draw_detail(const DetailSpec& page, const ScreenSpec& screen, int scroll, bool with_dialog) {
  std::vector<Ui> windows;
  const bool dialog = with_dialog && page.dialog && !page.dialog_in_page;
  // With dialog_alone the dialog's window stands in for the page, so the dump holds nothing of the
  // product.
  if (!dialog || !page.dialog_alone) windows.push_back(draw_detail_page(page, screen, scroll));
  if (dialog) windows.push_back(draw_dialog(*page.dialog));
  for (Ui& window : system_windows(screen)) windows.push_back(std::move(window));
  return windows;
}

// The values a reader should report for this page. It is worked out from the spec at unscrolled
// positions, so lay_out must have run; reachable says whether content below the first screen
// counts.
DetailTruth detail_truth(const DetailSpec& page, bool reachable) {
  DetailTruth truth;
  // When only the dialog can be seen, nothing about the product is known and the truth keeps its
  // defaults.
  if (page.dialog && page.dialog_alone) return truth;
  const Row* price_row = nullptr;
  // The price counts only if its row starts within the detail band, limits included. The first
  // such row wins, so later price rows are ignored even if this one has no amount.
  for (const Row& row : page.rows) {
    if (row.price_row && row.y >= kDetailBandTop && row.y <= kDetailBandBottom) {
      price_row = &row;
      break;
    }
  }
  if (price_row) {
    truth.price = price_row->price;
    // A market price is reported only beside a real price; alone it could be mistaken for the
    // selling price.
    if (truth.price) truth.market_price = price_row->market;
  }
  bool sold_out = sold_out_text(page.buy_text);
  // Price rows are searched before the lines under the title, so a sold count in the rows wins
  // over one in the lines. Each sold-out mark has its own condition: a label must lie in the band,
  // while a mark in the price's place must be on the chosen price row itself.
  for (const std::vector<Row>* rows : {&page.rows, &page.lines}) {
    for (const Row& row : *rows) {
      if (!truth.sold_count && row.sold) truth.sold_count = row.sold;
      if (row.kind == RowKind::sold_out_label && row.y >= kDetailBandTop && row.y <= kDetailBandBottom)
        sold_out = true;
      if (row.kind == RowKind::sold_out_place && &row == price_row) sold_out = true;
    }
  }
  // Sold out outweighs a price, so a page can have both a price and "out_of_stock". With neither a
  // sold-out sign nor a price the status stays "unknown", not "in_stock".
  truth.stock_status = sold_out ? "out_of_stock" : truth.price ? "in_stock" : "unknown";
  // title_text only decides whether there is a title on the page. The expected value is the full
  // title, even where the page draws it in two nodes.
  truth.title = page.title_text.empty() ? std::string() : page.title;
  // A number near the top always counts; one among the parameters counts only when the reader can
  // get that far.
  if (page.article_form == ArticleForm::inline_text || page.article_form == ArticleForm::neighbour ||
      (reachable && page.article_form == ArticleForm::below_first_screen))
    truth.article_number = page.article;
  return truth;
}

Json truth_json(const DetailTruth& truth) {
  // A missing value becomes JSON null, not zero or an absent key, so "not shown" stays distinct
  // from a real 0.
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(); };
  return Json{{"title", truth.title},
              {"article_number", or_null(truth.article_number)},
              {"price", or_null(truth.price)},
              {"market_price", or_null(truth.market_price)},
              {"sold_count", or_null(truth.sold_count)},
              {"stock_status", truth.stock_status}};
}

// ---- The specification panel --------------------------------------------------------------------

PanelState initial_state(const PanelSpec& panel) {
  // The state of a freshly opened panel. The header starts in step with the selection, and each
  // group gets its own sideways scroll of 0. A negative initial index means that nothing is chosen
  // in that group.
  PanelState state;
  for (const GroupSpec& group : panel.groups) state.selection.push_back(group.initial);
  state.shown = state.selection;
  state.scroll_x.assign(panel.groups.size(), 0);
  return state;
}

// A capacity is a number followed by a unit and nothing else, blanks aside. "50 ml" and "7克" pass;
// "EDP" fails for want of a number, and "50ml礼盒" because of the words after the unit.
bool is_capacity_text(const std::string& text) {
  const std::string squeezed = without_blanks(text);
  std::size_t i = 0;
  bool digits = false;
  while (i < squeezed.size() && ((squeezed[i] >= '0' && squeezed[i] <= '9') || squeezed[i] == '.')) {
    digits = true;
    ++i;
  }
  if (!digits) return false;
  const std::string unit = squeezed.substr(i);
  // "50mL" is no capacity to the reader: its unit is "ml" or "ML" only.
  return unit == "ml" || unit == "ML" || unit == "g" || unit == "G" || unit == "克";
}

// Brings the accepted spellings to one form: "50 ML" becomes "50ml" and "7克" becomes "7g".
// Changing single bytes is safe here, because the bytes of Chinese characters in UTF-8 are never
// ASCII letters.
std::string normalize_capacity(const std::string& text) {
  std::string squeezed = without_blanks(text);
  for (char& c : squeezed) {
    if (c == 'M') c = 'm';
    if (c == 'L') c = 'l';
    if (c == 'G') c = 'g';
  }
  const std::string gram = "克";
  // The character takes several bytes in UTF-8, so the replacement has to cover gram.size() bytes
  // and not one.
  if (const std::size_t at = squeezed.find(gram); at != std::string::npos)
    squeezed.replace(at, gram.size(), "g");
  return squeezed;
}

// The name of one combination as a reader should report it. The combination needs an index for
// each group; groups not flagged as capacity and negative indices are skipped. A first pass
// collects the texts and looks for a capacity, and the result decides between two ways of joining
// them.
std::string option_spec(const PanelSpec& panel, const Combo& combo) {
  // Without a capacity the texts stand as shown, one blank between them, a plain form left out
  // when another text names the option.
  std::vector<std::string> shown;
  // The same texts without the plain forms. It is preferred when it has any entry: "正装" with "礼盒"
  // gives "礼盒", while "正装" alone stays "正装", so an option does not lose its only name.
  std::vector<std::string> named;
  bool has_capacity = false;
  for (std::size_t g = 0; g < panel.groups.size(); ++g) {
    const GroupSpec& group = panel.groups[g];
    if (!group.capacity || combo[g] < 0) continue;
    const TileSpec& tile = group.tiles[static_cast<std::size_t>(combo[g])];
    for (const std::string& text : {tile.text, tile.second}) {
      if (text.empty()) continue;
      shown.push_back(text);
      if (!is_plain_form(text)) named.push_back(text);
    }
    has_capacity = has_capacity || is_capacity_text(tile.text);
  }
  if (!has_capacity) {
    std::string out;
    for (const std::string& text : named.empty() ? shown : named) out += (out.empty() ? "" : " ") + text;
    return out;
  }
  // With a capacity, it leads and the other texts follow without blanks, whatever the order of the
  // groups. "礼盒 A" in the first group and "50 ML" in the second give "50ml礼盒A".
  std::string capacity;
  std::string rest;
  for (std::size_t g = 0; g < panel.groups.size(); ++g) {
    const GroupSpec& group = panel.groups[g];
    if (!group.capacity || combo[g] < 0) continue;
    const TileSpec& tile = group.tiles[static_cast<std::size_t>(combo[g])];
    // Only the first capacity is normalised and put in front; a further one is added to the rest
    // as it is written, less its blanks.
    if (is_capacity_text(tile.text) && capacity.empty())
      capacity = normalize_capacity(tile.text);
    else if (!is_plain_form(tile.text))
      rest += without_blanks(tile.text);
    if (!tile.second.empty() && !is_plain_form(tile.second)) rest += without_blanks(tile.second);
  }
  return capacity + rest;
}

// Every combination of the capacity groups with its expected name, price and stock status. Groups
// of three and two tiles give six options, the last group changing fastest: (0,0), (0,1), (1,0)
// and so on.
std::vector<OptionTruth> panel_truth(const PanelSpec& panel) {
  // Sizes, colours and other groups that are no capacity make no options to quote.
  if (std::none_of(panel.groups.begin(), panel.groups.end(), [](const GroupSpec& g) { return g.capacity; }))
    return {};
  // Starts with one empty combination that each group extends; starting with no combination would
  // leave nothing to extend.
  std::vector<Combo> combos{Combo{}};
  for (const GroupSpec& group : panel.groups) {
    std::vector<Combo> next;
    for (const Combo& partial : combos) {
      if (!group.capacity) {
        Combo c = partial;
        // A group that is no capacity adds no options but still needs its index, since prices and
        // sold_out are keyed by full combinations. It stays at its initial tile, or at the first
        // if none was chosen.
        c.push_back(std::max(0, group.initial));
        next.push_back(std::move(c));
        continue;
      }
      for (int i = 0; i < static_cast<int>(group.tiles.size()); ++i) {
        Combo c = partial;
        c.push_back(i);
        next.push_back(std::move(c));
      }
    }
    combos = std::move(next);
  }
  std::vector<OptionTruth> options;
  for (const Combo& combo : combos) {
    OptionTruth option;
    option.combo = combo;
    option.spec = option_spec(panel, combo);
    // A sold-out combination gets no price, even if the spec holds one for it. The remaining
    // combinations all need an entry in prices when the header shows a price.
    if (panel.sold_out.count(combo) != 0) {
      option.stock_status = "out_of_stock";
    } else {
      // Without a header price the panel shows none to quote: a tile's own price is no option price.
      if (panel.header_price) option.price = panel.prices.at(combo);
      option.stock_status = "in_stock";
    }
    options.push_back(std::move(option));
  }
  return options;
}

// The list of options in the order of panel_truth, with null for an option without a price.
Json truth_json(const std::vector<OptionTruth>& options) {
  Json out = Json::array();
  for (const OptionTruth& option : options) {
    out.push_back(Json{{"spec", option.spec},
                       {"price", option.price ? Json(*option.price) : Json()},
                       {"stock_status", option.stock_status}});
  }
  return out;
}

namespace {

// Where a panel's groups lie, in the coordinates of its groups' content (before the scroll view's
// own scroll): each label, each tile, the rectangle of each group's tiles.
struct PlacedGroup {
  Rect label;
  std::vector<Rect> tiles;
  // For a scroller this is the viewport, and tiles may reach past either side of it. For a grid it
  // covers all lines of tiles, including the gap of 20 below the last.
  Rect row;
  int tile_height = 110;
  int scroll_limit = 0;  // a scroller's farthest sideways scroll
};

// Start of the first group, used for drawing and for swipes alike. The scroll view begins 10 above
// it.
constexpr int kGroupsTop = 1040;
// The groups' scroll view ends above the service line and the buy button.
int groups_bottom(int bottom) { return bottom - 260; }

// One height for the whole group, set by its fullest tile. Each extra line adds 44, the step
// tile_view uses: a tile with a second text and a price makes the group 110 + 88 = 198 tall. Flat
// tiles stay at 110.
int tile_height(const PanelSpec& panel, const GroupSpec& group) {
  int height = 110;
  for (const TileSpec& tile : group.tiles) {
    const int lines = (tile.second.empty() ? 0 : 1) + (tile.unit_price.empty() ? 0 : 1) +
                      (tile.price.empty() ? 0 : 1) + (tile.price_in_name.empty() ? 0 : 1);
    height = std::max(height, 110 + 44 * lines);
  }
  if (panel.flat_tiles) height = 110;
  return height;
}

// Computes the geometry once for both draw_panel and swipe_panel, so a swipe meets the rows where
// they were drawn. The vertical scroll is not applied here, but each scroller's sideways scroll
// already is. The end receives the y below the last group.
std::vector<PlacedGroup> place_groups(const PanelSpec& panel, const PanelState& state, int& end) {
  std::vector<PlacedGroup> out;
  int y = kGroupsTop;
  for (std::size_t g = 0; g < panel.groups.size(); ++g) {
    const GroupSpec& group = panel.groups[g];
    PlacedGroup placed;
    placed.tile_height = tile_height(panel, group);
    const int height = placed.tile_height;
    const int label_width = text_width(group.label + "：" + std::string(9, 'x'), 50);
    // A label beside its tiles is centred on their first line and takes no height of its own; a
    // label above moves the tiles down by 70.
    if (panel.labels_beside) {
      placed.label = {40, y + (height - 50) / 2, 40 + text_width(group.label, 50),
                      y + (height - 50) / 2 + 50};
    } else {
      placed.label = {40, y, 40 + label_width, y + 50};
      y += 70;
    }
    const int n = static_cast<int>(group.tiles.size());
    if (group.scroller) {
      // A state without an entry for this group counts as unscrolled.
      const int shift = g < state.scroll_x.size() ? state.scroll_x[g] : 0;
      for (int i = 0; i < n; ++i)
        placed.tiles.push_back({40 + 300 * i - shift, y, 320 + 300 * i - shift, y + height});
      placed.row = {40, y, 1080, y + height + 20};
      // The distance that brings the last tile's right edge to x 1040. Five tiles end at 1520, so
      // the limit is 480; three end at 920 and need no scrolling.
      placed.scroll_limit = std::max(0, 40 + 300 * n - 20 - 1040);
      y += height + 20 + 30;
    } else {
      // Three columns either way, narrower when the label stands at the left. Both settings end at
      // 1040: 40 + 2 * 340 + 320 and 220 + 2 * 280 + 260.
      const int x0 = panel.labels_beside ? 220 : 40;
      const int step = panel.labels_beside ? 280 : 340;
      const int width = panel.labels_beside ? 260 : 320;
      for (int i = 0; i < n; ++i) {
        // Tiles fill line by line. The fifth, i = 4, goes to the second column of the second line,
        // at x 380 with labels above.
        const int tx = x0 + step * (i % 3);
        const int ty = y + (height + 20) * (i / 3);
        placed.tiles.push_back({tx, ty, tx + width, ty + height});
      }
      // Rounds up to full lines: four tiles need (4 + 2) / 3 = 2, and a group without tiles needs
      // none.
      const int rows = (n + 2) / 3;
      placed.row = {panel.labels_beside ? 220 : 40, y, 1040, y + rows * (height + 20)};
      y = placed.row.y2 + 30;
    }
    out.push_back(std::move(placed));
  }
  end = y;
  return out;
}

// The label in the form the panel uses. With with_selection it names the chosen tile after the
// colon, and nothing follows the colon while no tile is chosen.
std::string label_text(const GroupSpec& group, int chosen) {
  switch (group.label_form) {
    case LabelForm::plain:
      return group.label;
    case LabelForm::colon:
      return group.label + "：";
    case LabelForm::with_selection:
      return group.label + "：" + (chosen >= 0 ? group.tiles[static_cast<std::size_t>(chosen)].text : "");
  }
  return group.label;
}

// Keeps of a view what shows between x1 and x2 (a sideways scroller's viewport).
void clip_x(Ui& view, int x1, int x2) {
  // Trims the view itself, then drops children wholly outside and trims the others in turn. The
  // caller must discard a view that lies wholly outside, or its own bounds would end up reversed.
  view.bounds.x1 = std::max(view.bounds.x1, x1);
  view.bounds.x2 = std::min(view.bounds.x2, x2);
  std::vector<Ui> kept;
  for (Ui& child : view.children) {
    if (child.bounds.x2 <= x1 || child.bounds.x1 >= x2) continue;
    clip_x(child, x1, x2);
    kept.push_back(std::move(child));
  }
  view.children = std::move(kept);
}

// One tile at its place: the name (tvName) with its lines under it in a clickable container, or
// the name alone as the clickable view.
Ui tile_view(const PanelSpec& panel, const PanelState& state, std::size_t g, std::size_t i, const Rect& r) {
  // Draws one tile at the rectangle place_groups gave it. The chosen mark follows state.selection,
  // so it moves with the tap even while the header still shows the old combination.
  const TileSpec& tile = panel.groups[g].tiles[i];
  const int tx = r.x1;
  const int ty = r.y1;
  const int w = r.width();
  const int height = r.height();
  const bool chosen = state.selection[g] == static_cast<int>(i);
  // Group and tile index travel in the action, for instance "tile:1:2" for the third tile of the
  // second group, so a tap can be traced back to the spec.
  const std::string action = "tile:" + std::to_string(g) + ":" + std::to_string(i);
  std::string text = tile.text + tile.inline_sold;
  if (!tile.price_in_name.empty()) text += "\n" + tile.price_in_name;
  // A flat tile is one clickable node without second text, unit price, badge or sold label. It
  // shows the choice through selected for every mark but the icon, which it does not draw.
  if (panel.flat_tiles) {
    Ui name = text_view(text, r, "tvName");
    name.clickable = true;
    name.focusable = true;
    name.action = action;
    name.selected = chosen && panel.mark != SelectionMark::check_icon;
    if (tile.disabled) name.enabled = false;
    return name;
  }
  // A price inside the name needs a second line, so the name's box grows by 44, the height
  // tile_height adds for it.
  const int name_bottom = tile.price_in_name.empty() ? ty + 76 : ty + 120;
  Ui name = text_view(text, {tx + 20, ty + 20, tx + w - 20, name_bottom}, "tvName");
  std::vector<Ui> inside;
  int line_top = name_bottom + 4;
  // Puts a line below the previous one and moves on. Absent lines leave no hole, as callers skip
  // the call and the next line takes the place.
  const auto under = [&](const std::string& line, const std::string& id) {
    inside.push_back(text_view(line, {tx + 20, line_top, tx + w - 20, line_top + 40}, id));
    line_top += 44;
  };
  // Depending on the mark, the choice shows on the name, on the container, on both or as an icon.
  // With checked_text unchosen names are checkable too, so only checked tells them apart.
  if (chosen) {
    if (panel.mark == SelectionMark::selected_both || panel.mark == SelectionMark::selected_text)
      name.selected = true;
    if (panel.mark == SelectionMark::checked_text) {
      name.checkable = true;
      name.checked = true;
    }
  } else if (panel.mark == SelectionMark::checked_text) {
    name.checkable = true;
  }
  if (tile.disabled) name.enabled = false;
  // The name is moved into the list here, so its marks and its enabled state have to be set before
  // this line.
  inside.push_back(std::move(name));
  if (!tile.second.empty()) under(tile.second, "");
  if (!tile.unit_price.empty()) under(tile.unit_price, "tvMlPrice");
  if (!tile.price.empty()) under(tile.price, "tvPrice");
  if (!tile.sold_label.empty())
    inside.push_back(
        text_view(tile.sold_label, {tx + w - 120, ty + height - 50, tx + w - 10, ty + height - 14}));
  if (chosen && panel.mark == SelectionMark::check_icon)
    inside.push_back(image_view({tx + w - 50, ty + 4, tx + w - 6, ty + 48}, "", "已选中"));
  Ui body = layout("android.widget.LinearLayout", r, std::move(inside));
  Ui container = button("android.widget.FrameLayout", r, action, {std::move(body)});
  if (tile.disabled) container.enabled = false;
  if (chosen &&
      (panel.mark == SelectionMark::selected_both || panel.mark == SelectionMark::selected_container))
    container.selected = true;
  // Set for every tile, chosen or not: checkable says that the tile can be marked and checked says
  // which one is.
  if (panel.mark == SelectionMark::checked_container) {
    container.checkable = true;
    container.checked = chosen;
  }
  // A badge is a child of the container, beside the body. It lies either in the lower right corner
  // or across the top right corner, where it sticks out 14 above the tile and 10 to the right.
  if (!tile.badge.empty() && tile.badge_below)
    container.children.push_back(
        text_view(tile.badge, {tx + w - 120, ty + height - 44, tx + w - 4, ty + height - 6}));
  else if (!tile.badge.empty())
    container.children.push_back(text_view(tile.badge, {tx + w - 100, ty - 14, tx + w + 10, ty + 28}));
  return container;
}

}  // namespace

// The whole panel window. The state holds two combinations: selection is what was tapped, and
// shown is what the header displays. They differ while an update is pending, so each part below
// has to pick the right one.
Ui draw_panel(const PanelSpec& panel, const PanelState& state, const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  std::vector<Ui> sheet;
  sheet.push_back(image_view({40, 700, 300, 960}));
  // The header: the price of the combination shown, or what stands in its place.
  const bool none_selected = std::any_of(state.shown.begin(), state.shown.end(), [](int i) { return i < 0; });
  const bool sold_out = !none_selected && panel.sold_out.count(state.shown) != 0;
  const AmountStyle& style = panel.header_style;
  int x = 330;
  // Puts a header text at x and moves x past it plus 16, so calls build the line from left to
  // right. An empty text gets a node 200 wide, which keeps its place in the tree.
  const auto add = [&](const std::string& text, int font, int top) {
    const int width = text.empty() ? 200 : text_width(text, font);
    sheet.push_back(text_view(text, {x, top, x + width, top + font}));
    x += width + 16;
  };
  if (!panel.header_price) {
    // Only the tiles show prices.
  } else if (state.pending && panel.late_look != LateLook::old_price) {
    add(panel.late_look == LateLook::placeholder ? yen(style) + "--" : std::string(), 80, 820);
  } else if (none_selected) {
    // Zero stands for "none yet", so the first price replaces it. Prices of 28900 and 45800 give
    // "¥289起" in the plain style, unless the spec sets its own initial header.
    std::int64_t lowest = 0;
    for (const auto& [combo, price] : panel.prices) lowest = lowest == 0 ? price : std::min(lowest, price);
    add(panel.initial_header.empty() ? amount_text(lowest, style) + "起" : panel.initial_header, 80, 820);
  } else if (sold_out && (panel.sold_out_header == SoldOutHeader::placeholder ||
                          panel.sold_out_header == SoldOutHeader::label)) {
    add(panel.sold_out_header == SoldOutHeader::placeholder ? yen(style) + "--" : "暂时缺货", 80, 820);
  } else {
    // Sold-out combinations also get here when the header keeps their price, so prices needs an
    // entry for them too.
    const std::int64_t price = panel.prices.at(state.shown);
    if (!panel.header_caption.empty()) add(panel.header_caption, 40, 840);
    // A presale shows two amounts, the deposit and the full price. They share one node, stand one
    // above the other, or stand side by side with the deposit first.
    if (panel.presale) {
      const std::string deposit = "定金" + amount_text(panel.deposit, style);
      const std::string presale = "预售价" + amount_text(price, style);
      if (panel.presale_form == PresaleForm::one_node) {
        add(deposit + " / " + presale, 56, 826);
      } else if (panel.presale_form == PresaleForm::above) {
        add(deposit, 40, 810);
        // Returns to the left edge so that the presale price starts under the deposit and not
        // beside it.
        x = 330;
        add(presale, 60, 856);
      } else {
        add(deposit, 44, 838);
        add(presale, 80, 820);
      }
    } else if (panel.header_fraction) {
      // "¥" "458" ".9": the sign and the fraction small beside the whole yuan.
      add(yen(style), 50, 846);
      // Takes back 12 of the gap of 16, so the number stands 4 pixels from its sign and reads as
      // one amount.
      x -= 12;
      add(amount_digits(price - price % 100, style.thousands), 80, 820);
      x -= 14;
      // Adding 100 makes amount_digits write a leading 1 that substr removes: 45890 leaves 90, 190
      // gives "1.9" and so ".9"; 5 fen give ".05". Whole yuan get no third node.
      if (price % 100 != 0) add(amount_digits(price % 100 + 100, false).substr(1), 50, 846);
    } else if (style.split) {
      add(yen(style), 50, 846);
      x -= 12;
      add(amount_digits(price, style.thousands), 80, 820);
    } else {
      add(amount_text(price, style), 80, 820);
    }
    if (panel.unit_in_header) add("折合" + yen(style) + "9.2/ml", 36, 842);
    if (sold_out && panel.sold_out_header == SoldOutHeader::price_and_label) add("暂时缺货", 40, 840);
    // The price after the coupon stands on a line of its own under the header, at y 958. It is a
    // further amount that panel_truth does not report.
    if (panel.coupon_off) {
      const std::string text = "券后" + amount_text(price - *panel.coupon_off, style);
      sheet.push_back(text_view(text, {330, 958, 330 + text_width(text, 36), 994}));
    }
  }
  // The selection line.
  if (panel.selection_line) {
    // The line follows either the header's combination or the latest tap. In the first case it
    // lags behind the tiles' marks while an update is pending.
    const Combo& named = panel.line_with_header ? state.shown : state.selection;
    std::string line;
    for (std::size_t g = 0; g < panel.groups.size(); ++g) {
      if (named[g] < 0) continue;
      const TileSpec& tile = panel.groups[g].tiles[static_cast<std::size_t>(named[g])];
      std::string name = tile.text + (tile.second.empty() ? "" : " " + tile.second);
      if (panel.line_form == LineForm::quoted) name = "“" + name + "”";
      line += (line.empty() ? "" : " ") + name;
    }
    // With nothing chosen the line asks for the first group, so the panel must have at least one
    // group when it has this line.
    sheet.push_back(text_view(line.empty() ? "请选择 " + panel.groups.front().label : "已选：" + line,
                              {330, 910, 900, 950}));
  }
  if (panel.stepper) {
    Ui minus = clickable_text("－", {800, 850, 860, 910}, "");
    minus.enabled = false;
    sheet.push_back(std::move(minus));
    sheet.push_back(text_view("1", {890, 850, 930, 910}));
    sheet.push_back(clickable_text("＋", {960, 850, 1020, 910}, ""));
  }
  Ui close = image_view({980, 680, 1056, 756}, "ivOBClose");
  close.clickable = true;
  close.focusable = true;
  close.action = "close_panel";
  sheet.push_back(std::move(close));
  // The groups and their tiles.
  int end = kGroupsTop;
  // From here on the tiles use the same placement that swipe_panel computes, with the scroll
  // offsets of this state.
  const std::vector<PlacedGroup> placed = place_groups(panel, state, end);
  std::vector<Ui> groups;
  for (std::size_t g = 0; g < panel.groups.size(); ++g) {
    const GroupSpec& group = panel.groups[g];
    const PlacedGroup& p = placed[g];
    const std::string label = label_text(group, state.selection[g]);
    // The width comes from the label as written, since a label that names the selection changes
    // length with it.
    groups.push_back(
        text_view(label, {p.label.x1, p.label.y1, p.label.x1 + text_width(label, 50), p.label.y2}));
    std::vector<Ui> tiles;
    for (std::size_t i = 0; i < group.tiles.size(); ++i) {
      Ui tile = tile_view(panel, state, g, i, p.tiles[i]);
      if (group.scroller) {
        // Tiles wholly outside the scroller's viewport are dropped before clip_x, which needs at
        // least some overlap. Grids skip both steps.
        if (tile.bounds.x2 <= p.row.x1 || tile.bounds.x1 >= p.row.x2) continue;
        clip_x(tile, p.row.x1, p.row.x2);
      }
      tiles.push_back(std::move(tile));
    }
    Ui row = layout("androidx.recyclerview.widget.RecyclerView",
                    group.scroller ? p.row : Rect{p.row.x1, p.row.y1, p.row.x2, p.row.y2}, std::move(tiles));
    if (group.scroller) row.scrollable = true;
    groups.push_back(std::move(row));
  }
  // The quantity row comes after the last group and scrolls with the groups. The 60 added to end
  // below makes room for it.
  groups.push_back(text_view("购买数量", {40, end, 300, end + 50}));
  groups.push_back(text_view("1", {880, end, 940, end + 50}));
  if (panel.scrolls) {
    Ui content =
        layout("android.widget.LinearLayout", {0, kGroupsTop - 10, 1080, end + 60}, std::move(groups));
    // The content is built in full, shifted up and only then clipped to the scroll view. Tiles
    // beyond its edges are thus missing or cut until a swipe brings them in.
    shift(content, -state.scroll_y);
    Ui view = layout("androidx.core.widget.NestedScrollView",
                     {0, kGroupsTop - 10, 1080, groups_bottom(bottom)}, {std::move(content)});
    view.scrollable = true;
    clip_children(view, kGroupsTop - 10, groups_bottom(bottom));
    sheet.push_back(std::move(view));
  } else {
    // Without scrolling the groups go straight into the sheet, unclipped, so they have to fit
    // above the service line.
    for (Ui& view : groups) sheet.push_back(std::move(view));
  }
  sheet.push_back(text_view("单件商品 · 平台鉴别后发货", {40, bottom - 240, 1040, bottom - 180}));
  // The button turns to "notify" only once the header has settled, because sold_out describes the
  // combination shown and not the one just tapped.
  const bool notify = sold_out && panel.buy_turns_notify && !state.pending;
  sheet.push_back(
      button("android.widget.FrameLayout", {40, bottom - 148, 1040, bottom - 20}, notify ? "notify" : "buy",
             {text_view(notify ? "到货通知" : "立即购买", {400, bottom - 120, 680, bottom - 48})}));
  Ui body = layout("android.widget.RelativeLayout", {0, 640, 1080, bottom}, std::move(sheet));
  Ui behavior =
      layout("android.widget.FrameLayout", {0, 640, 1080, bottom}, {std::move(body)}, "bottomSheetBehavior");
  // A layer over the whole window, placed before the sheet. The sheet covers it from y 640 down,
  // so a tap above the sheet reaches it and closes the panel.
  Ui outside = layout("android.view.View", {0, 0, 1080, bottom});
  outside.clickable = true;
  outside.action = "close_panel";
  Ui coordinator = layout("androidx.coordinatorlayout.widget.CoordinatorLayout", {0, 0, 1080, bottom},
                          {std::move(outside), std::move(behavior)});
  Ui content = layout("android.widget.FrameLayout", {0, 0, 1080, bottom}, {std::move(coordinator)},
                      "android:id/content");
  return layout("android.widget.FrameLayout", {0, 0, 1080, bottom}, {std::move(content)});
}

// Applies a swipe to the state and tells whether it met something that scrolls. True does not mean
// that anything moved, since the offset may already be at its limit.
bool swipe_panel(const PanelSpec& panel, PanelState& state, const ScreenSpec& screen, int x1, int y1, int x2,
                 int y2) {
  int end = kGroupsTop;
  const std::vector<PlacedGroup> placed = place_groups(panel, state, end);
  // Rows are placed without the vertical scroll, so it has to be taken off before they are
  // compared with a point on the screen.
  const int dy_view = panel.scrolls ? state.scroll_y : 0;
  // The longer axis decides, and a tie counts as vertical. A sideways swipe that starts outside
  // every scroller ends here and does not scroll the panel.
  if (std::abs(x2 - x1) > std::abs(y2 - y1)) {
    for (std::size_t g = 0; g < panel.groups.size(); ++g) {
      if (!panel.groups[g].scroller) continue;
      Rect row = placed[g].row;
      row.y1 -= dy_view;
      row.y2 -= dy_view;
      if (!row.contains(x1, y1)) continue;
      state.scroll_x.resize(panel.groups.size(), 0);
      // Moving the finger left scrolls right: from x 800 to 300 adds 500, cut to 480 in a row of
      // five tiles.
      state.scroll_x[g] = std::clamp(state.scroll_x[g] + (x1 - x2), 0, placed[g].scroll_limit);
      return true;
    }
    return false;
  }
  // A vertical swipe counts only if it starts inside the groups' scroll view; where it ends does
  // not matter.
  if (!panel.scrolls || y1 < kGroupsTop - 10 || y1 > groups_bottom(screen.app_bottom())) return false;
  // The content ends at end + 60, as in draw_panel. With an app bottom of 2232 the view ends at
  // 1972, so end = 2200 allows a scroll of 288.
  const int limit = std::max(0, end + 60 - groups_bottom(screen.app_bottom()));
  state.scroll_y = std::clamp(state.scroll_y + (y1 - y2), 0, limit);
  return true;
}

// ---- Home, search page, results -------------------------------------------------------------------

Ui draw_home(const HomeSpec& home, const ScreenSpec& screen) {
  // The home page: search box, category tabs, banner, a feed in two columns and the app's own tab
  // bar. Among these only the search box has an action.
  const int bottom = screen.app_bottom();
  std::vector<Ui> page;
  Ui camera = image_view({960, 162, 1032, 216}, "", "拍照搜索");
  camera.clickable = true;
  Ui inner =
      layout("android.widget.LinearLayout", {24, 150, 1056, 228},
             {image_view({48, 165, 96, 213}), text_view(home.hint, {108, 162, 700, 216}), std::move(camera)},
             "flSearchB");
  // The action is on the outer frame; the inner layout and the hint text carry none, so a tap has
  // to be resolved to this container.
  page.push_back(button("android.widget.FrameLayout", {24, 150, 1056, 228}, "search_box", {std::move(inner)},
                        "bgSearchView"));
  std::vector<Ui> tabs;
  const char* names[] = {"推荐", "鞋类", "潮服", "美妆", "奢品", "数码"};
  for (int i = 0; i < 6; ++i) {
    Ui tab = clickable_text(names[i], {24 + 170 * i, 250, 170 + 170 * i, 310}, "");
    tab.selected = i == 0;
    tabs.push_back(std::move(tab));
  }
  page.push_back(layout("android.widget.HorizontalScrollView", {0, 240, 1080, 320},
                        {layout("android.widget.LinearLayout", {0, 240, 1080, 320}, std::move(tabs))}));
  Ui banner = image_view({24, 336, 1056, 736}, "", "banner");
  banner.clickable = true;
  page.push_back(std::move(banner));
  std::vector<Ui> feed;
  int i = 0;
  for (const FeedCard& card : home.feed) {
    // Even cards go left and odd ones right, with a new line after every two: i = 3 lies at x 540,
    // y 1590.
    const int x = i % 2 == 0 ? 20 : 540;
    const int y = 950 + 640 * (i / 2);
    ++i;
    feed.push_back(button(
        "android.widget.LinearLayout", {x, y, x + 520, y + 620}, "",
        {image_view({x, y, x + 520, y + 400}), text_view(card.title, {x + 16, y + 416, x + 504, y + 516}),
         text_view(card.price, {x + 16, y + 530, x + 200, y + 590})}));
  }
  Ui list =
      layout("androidx.recyclerview.widget.RecyclerView", {0, 936, 1080, bottom - 168}, std::move(feed));
  list.scrollable = true;
  // The feed ends above the tab bar, 168 over the bottom, so cards that run past it are cut there.
  clip_children(list, 936, bottom - 168);
  page.push_back(std::move(list));
  std::vector<Ui> bar;
  const char* tab_names[] = {"得物", "购买", "潮流", "服务", "我"};
  for (int t = 0; t < 5; ++t) {
    Ui tab = button("android.widget.RelativeLayout", {216 * t, bottom - 168, 216 * (t + 1), bottom}, "",
                    {image_view({216 * t + 78, bottom - 148, 216 * t + 138, bottom - 88}),
                     text_view(tab_names[t], {216 * t + 60, bottom - 80, 216 * t + 156, bottom - 38})});
    tab.selected = t == 1;
    bar.push_back(std::move(tab));
  }
  page.push_back(layout("android.widget.LinearLayout", {0, bottom - 168, 1080, bottom}, std::move(bar)));
  Ui root = layout("android.widget.RelativeLayout", {0, 96, 1080, bottom}, std::move(page));
  return app_window(bottom, {std::move(root)});
}

// An opening screen with a picture, a logo and a skip button. The countdown does not fall below 1,
// so the button keeps a number even at zero or less.
Ui draw_splash(const ScreenSpec& screen, int seconds_left) {
  const int bottom = screen.app_bottom();
  Ui skip =
      clickable_text("跳过 " + std::to_string(std::max(1, seconds_left)), {860, 120, 1040, 190}, "skip");
  return app_window(bottom, {image_view({0, 0, 1080, bottom - 300}),
                             image_view({390, bottom - 260, 690, bottom - 60}), std::move(skip)});
}

// The search page with what has been typed so far. Back, the field and the search button have
// actions; the history and hot words are clickable but have none.
Ui draw_search_page(const SearchPageSpec& page, const std::string& typed, bool focused,
                    const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  Ui back = image_view({16, 134, 96, 206}, "", "返回");
  back.clickable = true;
  back.action = "back";
  Ui field;
  field.cls = "android.widget.EditText";
  field.id = "etSearch";
  // With hint_as_text an empty field shows the hint as its text, so its text alone does not tell
  // whether something was typed. Otherwise an empty field has an empty text.
  field.text = typed.empty() && page.hint_as_text ? page.hint : typed;
  field.bounds = {176, 132, 860, 208};
  field.clickable = true;
  field.focusable = true;
  field.focused = focused;
  field.long_clickable = true;
  field.action = "field";
  Ui box = layout("android.widget.LinearLayout", {108, 132, 900, 208},
                  {image_view({124, 150, 164, 190}), std::move(field)});
  std::vector<Ui> top{std::move(back), std::move(box),
                      clickable_text("搜索", {920, 140, 1060, 200}, "submit")};
  std::vector<Ui> children{layout("android.widget.RelativeLayout", {0, 120, 1080, 220}, std::move(top))};
  children.push_back(text_view("历史搜索", {32, 260, 400, 320}));
  std::vector<Ui> tags;
  int x = 32;
  for (const std::string& tag : page.history) {
    // Short words still get a tag 160 wide. The tags run on in one line without wrapping.
    const int width = std::max(160, text_width(tag, 40) + 40);
    tags.push_back(clickable_text(tag, {x, 340, x + width, 420}, ""));
    x += width + 20;
  }
  children.push_back(layout("android.widget.LinearLayout", {32, 340, 1048, 420}, std::move(tags)));
  children.push_back(text_view("热门搜索", {32, 480, 400, 540}));
  std::vector<Ui> hot;
  int y = 560;
  for (const std::string& word : page.hot) {
    hot.push_back(clickable_text(word, {32, y, 1048, y + 80}, ""));
    y += 90;
  }
  // The container's end is the y the loop has reached, so it has to be built after the words.
  children.push_back(layout("android.widget.LinearLayout", {32, 560, 1048, y}, std::move(hot)));
  return app_window(bottom,
                    {layout("android.widget.LinearLayout", {0, 96, 1080, bottom}, std::move(children))});
}

namespace {

// A card in the row of exact matches, 340 wide in steps of 360: the third spans 740 to 1080, and a
// fourth would start beyond the screen.
Ui accurate_card(const CardSpec& card, int i, int top) {
  const int x = 20 + 360 * i;
  return button("android.widget.LinearLayout", {x, top + 10, x + 340, top + 490},
                "card:" + std::to_string(card.product),
                {image_view({x + 20, top + 26, x + 320, top + 326}),
                 text_view(card.title, {x + 20, top + 338, x + 320, top + 422}, "tvAccurateProductName"),
                 text_view(card.price, {x + 20, top + 430, x + 200, top + 478}, "tvAccurateProductPrice")});
}

// Repeats the steps of waterfall_card: 16 above the title, 100 for it, 14 to the price, 60 for
// that and 10 below, so an image of 520 gives 720. If the drawing changes, this must follow, or
// cards overlap in their column.
int waterfall_card_height(const CardSpec& card) {
  if (card.related) return 300;
  return card.image_height + 16 + 100 + 14 + 60 + 10;
}

// A "相关搜索" block in one column of the waterfall: its heading and three query chips.
Ui related_block(int x, int y) {
  // Takes a card's place in the column but is no product: it has no card action. Its chips end at
  // y + 278, within the 300 that waterfall_card_height reserves.
  const char* chips[] = {"迪奥香水女士", "真我香水 EDP", "香水 女 持久"};
  std::vector<Ui> inside{text_view("相关搜索", {x + 20, y + 20, x + 300, y + 70})};
  for (int i = 0; i < 3; ++i)
    inside.push_back(clickable_text(chips[i], {x + 20, y + 90 + 66 * i, x + 500, y + 146 + 66 * i}, ""));
  return layout("android.widget.LinearLayout", {x, y, x + 520, y + 300}, std::move(inside));
}

// Draws the card at the place waterfall_places gave it. Sold count and advertising mark appear
// only when set, and the mark goes either into the price row or onto the image.
Ui waterfall_card(const CardSpec& card, int x, int y) {
  if (card.related) return related_block(x, y);
  std::vector<Ui> inside{image_view({x, y, x + 520, y + card.image_height})};
  const int title_top = y + card.image_height + 16;
  inside.push_back(text_view(card.title, {x + 16, title_top, x + 504, title_top + 100}, "tvProductTitle"));
  const int price_top = title_top + 114;
  // The same price text may carry either of two ids, so a reader that knows only one of them
  // misses some cards.
  std::vector<Ui> price_row{text_view(card.price, {x + 16, price_top, x + 200, price_top + 60},
                                      card.origin_price ? "tvOriginPrice" : "tvPricePattern")};
  if (!card.sold.empty())
    price_row.push_back(text_view(card.sold, {x + 216, price_top + 10, x + 420, price_top + 50}));
  if (!card.ad_mark.empty() && !card.ad_on_image)
    price_row.push_back(text_view(card.ad_mark, {x + 430, price_top + 10, x + 504, price_top + 50}));
  inside.push_back(layout("android.widget.LinearLayout", {x + 16, price_top, x + 504, price_top + 60},
                          std::move(price_row)));
  if (!card.ad_mark.empty() && card.ad_on_image)
    inside.push_back(text_view(card.ad_mark, {x + 16, y + 16, x + 96, y + 56}));
  return button("android.widget.LinearLayout", {x, y, x + 520, y + waterfall_card_height(card)},
                "card:" + std::to_string(card.product), std::move(inside));
}

// Where the list starts: under the sort bar, the filter chips and the brand store's block.
int results_top(const ResultsSpec& results) {
  // Must agree with the running top in draw_results, as card_title_on_screen relies on it. With
  // filters and a store it is 330 + 90 + 340 = 760.
  return 330 + (results.filters ? 90 : 0) + (results.store ? 340 : 0);
}

// Where each waterfall card lies: two columns, each card under the shorter column's last.
std::vector<std::pair<const CardSpec*, Rect>> waterfall_places(const ResultsSpec& results,
                                                               bool late_card_shown, int top) {
  // The places hold pointers into results, so results has to outlive them. The late card, once
  // shown, goes first and can therefore move every other card, even to the other column.
  std::vector<const CardSpec*> order;
  if (late_card_shown && results.late_card) order.push_back(&*results.late_card);
  for (const CardSpec& card : results.waterfall) order.push_back(&card);
  int column_bottom[2] = {top + 10, top + 10};
  std::vector<std::pair<const CardSpec*, Rect>> places;
  for (const CardSpec* card : order) {
    // A tie goes left. From top 330 both columns start at 340; cards of 720 and 600 go left and
    // right, and the third goes right at 960, because the left column continues only at 1080.
    const int column = column_bottom[1] < column_bottom[0] ? 1 : 0;
    const int x = column == 0 ? 20 : 540;
    const int height = waterfall_card_height(*card);
    places.emplace_back(card, Rect{x, column_bottom[column], x + 520, column_bottom[column] + height});
    column_bottom[column] += height + 20;
  }
  return places;
}

}  // namespace

// Tells whether a product's title can be read without scrolling. It repeats draw_results'
// placement without drawing; a product that is not listed gives false.
bool card_title_on_screen(const ResultsSpec& results, int product, bool late_card_shown,
                          const ScreenSpec& screen) {
  for (const CardSpec& card : results.accurate) {
    if (card.product == product) return true;
  }
  // The exact matches take 510 above the waterfall, the same amount draw_results adds.
  const int top = results_top(results) + (results.accurate.empty() ? 0 : 510);
  for (const auto& [card, place] : waterfall_places(results, late_card_shown, top)) {
    if (card->product != product) continue;
    // The title's lower edge, 116 below the image. The whole title has to fit above the app's
    // bottom; a card that is only partly visible may fail this.
    const int title_bottom = place.y1 + card->image_height + 16 + 100;
    return title_bottom <= screen.app_bottom();
  }
  return false;
}

// The results page in one of its looks. Query and sort bars are always there; the spinner and the
// skeleton return early, and only the ready look goes on to the cards. A late card changes the
// layout when late_card_shown is set.
Ui draw_results(const ResultsSpec& results, ResultsLook look, bool late_card_shown,
                const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  Ui back = image_view({16, 134, 96, 206}, "", "返回");
  back.clickable = true;
  back.action = "back";
  Ui filter = image_view({920, 140, 1060, 200}, "", "筛选");
  filter.clickable = true;
  std::vector<Ui> children{layout(
      "android.widget.RelativeLayout", {0, 120, 1080, 220},
      {std::move(back), clickable_text(results.query, {108, 132, 900, 208}, "back"), std::move(filter)})};
  std::vector<Ui> sorts;
  const char* names[] = {"综合", "销量", "价格", "新品"};
  for (int i = 0; i < 4; ++i) {
    Ui sort = clickable_text(names[i], {270 * i, 240, 270 * (i + 1), 300}, "");
    sort.selected = i == 0;
    sorts.push_back(std::move(sort));
  }
  children.push_back(layout("android.widget.LinearLayout", {0, 230, 1080, 310}, std::move(sorts)));
  // The spinner look has no list, filters or store, so there is nothing that could be taken for a
  // card.
  if (look == ResultsLook::loading_spinner) {
    Ui spinner;
    spinner.cls = "android.widget.ProgressBar";
    spinner.bounds = {490, 1100, 590, 1200};
    children.push_back(std::move(spinner));
    return app_window(bottom,
                      {layout("android.widget.LinearLayout", {0, 96, 1080, bottom}, std::move(children))});
  }
  int top = 330;
  if (results.filters) {
    const char* names[] = {"女士香水", "EDP", "50ml", "官方直营"};
    std::vector<Ui> chips;
    for (int i = 0; i < 4; ++i)
      chips.push_back(clickable_text(names[i], {24 + 260 * i, 330, 244 + 260 * i, 400}, ""));
    children.push_back(layout("android.widget.HorizontalScrollView", {0, 320, 1080, 410}, std::move(chips)));
    top += 90;
  }
  if (results.store && look == ResultsLook::ready) {
    std::vector<Ui> store{image_view({40, top + 20, 160, top + 140}, "", "品牌logo"),
                          text_view("Dior迪奥", {180, top + 30, 500, top + 80}),
                          text_view("官方旗舰店 · 粉丝126万", {180, top + 90, 700, top + 130}),
                          clickable_text("进店", {880, top + 50, 1040, top + 110}, "")};
    const char* prices[] = {"¥899", "¥1,150", "¥620"};
    for (int i = 0; i < 3; ++i) {
      const int x = 40 + 340 * i;
      store.push_back(image_view({x, top + 160, x + 300, top + 270}));
      store.push_back(text_view(prices[i], {x, top + 278, x + 200, top + 322}));
    }
    children.push_back(
        button("android.widget.RelativeLayout", {0, top, 1080, top + 330}, "", std::move(store)));
  }
  // The store's room is kept even when the block is not drawn, so the skeleton's list starts where
  // the finished list will.
  if (results.store) top += 340;
  // Placeholder cards have the ids of real ones but empty texts and no card action. Finding such
  // an id is therefore no proof that results have loaded.
  if (look == ResultsLook::loading_skeleton) {
    std::vector<Ui> cards;
    for (int i = 0; i < 4; ++i) {
      const int x = i % 2 == 0 ? 20 : 540;
      const int y = top + 10 + 660 * (i / 2);
      cards.push_back(layout("android.widget.LinearLayout", {x, y, x + 520, y + 640},
                             {image_view({x, y, x + 520, y + 420}),
                              text_view("", {x + 16, y + 436, x + 504, y + 536}, "tvProductTitle"),
                              text_view("", {x + 16, y + 550, x + 200, y + 610}, "tvPricePattern")}));
    }
    Ui list = layout("androidx.recyclerview.widget.RecyclerView", {0, top, 1080, bottom}, std::move(cards));
    clip_children(list, top, bottom);
    children.push_back(std::move(list));
    return app_window(bottom,
                      {layout("android.widget.LinearLayout", {0, 96, 1080, bottom}, std::move(children))});
  }
  if (!results.accurate.empty()) {
    std::vector<Ui> cards;
    int i = 0;
    for (const CardSpec& card : results.accurate) cards.push_back(accurate_card(card, i++, top));
    Ui row = layout("androidx.recyclerview.widget.RecyclerView", {0, top, 1080, top + 500}, std::move(cards));
    row.scrollable = true;
    children.push_back(std::move(row));
    top += 510;
  }
  std::vector<Ui> cards;
  for (const auto& [card, place] : waterfall_places(results, late_card_shown, top))
    cards.push_back(waterfall_card(*card, place.x1, place.y1));
  // The notice appears only if neither exact matches nor waterfall cards exist. It goes into the
  // list like a card.
  if (cards.empty() && results.accurate.empty()) {
    cards.push_back(text_view("没有找到相关商品，换个词试试吧", {240, top + 570, 840, top + 630}));
    if (!results.recommended.empty()) {
      // The app fills the empty page with recommendations, drawn as result cards.
      cards.push_back(text_view("为你推荐", {40, top + 700, 300, top + 760}));
      // Recommendations reuse the waterfall's placement through a temporary spec. It has to stay
      // alive during the loop, since the places point into it. These cards have the same ids and
      // actions as real results, so only the texts above them tell the difference.
      ResultsSpec others;
      others.waterfall = results.recommended;
      for (const auto& [card, place] : waterfall_places(others, false, top + 770))
        cards.push_back(waterfall_card(*card, place.x1, place.y1));
    }
  }
  Ui list = layout("androidx.recyclerview.widget.RecyclerView", {0, top, 1080, bottom}, std::move(cards));
  list.scrollable = true;
  // Cards below the screen are cut or dropped here, after placement, so that hidden cards still
  // count towards the column heights.
  clip_children(list, top, bottom);
  children.push_back(std::move(list));
  return app_window(bottom,
                    {layout("android.widget.LinearLayout", {0, 96, 1080, bottom}, std::move(children))});
}

// A full-page login prompt. Only the close control at the top right has an action, and it goes
// back; having no text, description or id, it is marked naf.
Ui draw_login_page(const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  Ui close = image_view({960, 120, 1040, 200});
  close.clickable = true;
  close.naf = true;
  close.action = "back";
  return app_window(bottom, {std::move(close), image_view({390, 420, 690, 720}),
                             text_view("欢迎来到得物", {240, 760, 840, 840}),
                             text_view("138****6721", {340, 1000, 740, 1070}),
                             clickable_text("本机号码一键登录", {80, 1160, 1000, 1290}, ""),
                             clickable_text("其他手机号登录", {80, 1320, 1000, 1450}, ""),
                             text_view("我已阅读并同意《用户协议》和《隐私政策》", {150, 1970, 1000, 2070})});
}

// A slider check in a web view of fixed size, drawn as its own window in the middle of the page.
// The screen is not used, and no control here has an action.
Ui draw_slider_check(const ScreenSpec& screen) {
  (void)screen;
  Ui slider = image_view({140, 1420, 260, 1520}, "", "滑块");
  slider.cls = "android.widget.Button";
  slider.clickable = true;
  Ui web = layout(
      "android.webkit.WebView", {90, 700, 990, 1640},
      {layout(
          "android.view.ViewGroup", {90, 700, 990, 1640},
          {text_view("安全验证", {140, 740, 940, 800}), text_view("请拖动滑块完成验证", {140, 820, 940, 870}),
           image_view({140, 900, 940, 1380}, "", "验证图片"),
           layout("android.view.ViewGroup", {140, 1420, 940, 1520},
                  {std::move(slider), text_view("向右拖动滑块填充拼图", {300, 1450, 900, 1490})})})});
  Ui content =
      layout("android.widget.FrameLayout", {90, 700, 990, 1640}, {std::move(web)}, "android:id/content");
  return layout("android.widget.FrameLayout", {90, 700, 990, 1640}, {std::move(content)});
}

Ui draw_other_page(const std::string& title, const std::string& package, const ScreenSpec& screen) {
  Ui window = app_window(screen.app_bottom(),
                         {text_view(title, {40, 120, 1040, 200}), image_view({0, 240, 1080, 1200})});
  // A lambda cannot name itself, so it gets itself as an argument in order to descend into the
  // children. It runs on the finished window and thus relabels the frames of app_window too.
  const auto set_package = [&](auto& self, Ui& view) -> void {
    view.package = package;
    for (Ui& child : view.children) self(self, child);
  };
  set_package(set_package, window);
  return window;
}

// The input method's window, which ends at the app's bottom. "adb" gives a thin bar; any other
// name gives a full keyboard 820 tall with suggestions, letters and a bottom row.
Ui draw_keyboard(const std::string& keyboard, const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  Ui window;
  if (keyboard == "adb") {
    // ADBKeyBoard draws only a bar saying it is on.
    window = layout("android.widget.FrameLayout", {0, bottom - 110, 1080, bottom},
                    {text_view("ADB Keyboard {ON}", {0, bottom - 110, 1080, bottom})});
    set_package(window, "com.android.adbkeyboard");
    return window;
  }
  const int top = bottom - 820;
  std::vector<Ui> keys;
  const char* candidates[] = {"迪奥", "真我", "香水", "Dior"};
  for (int i = 0; i < 4; ++i)
    keys.push_back(clickable_text(candidates[i], {20 + 200 * i, top + 10, 200 + 200 * i, top + 100}, ""));
  const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  for (int r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < rows[r].size(); ++k) {
      // Each letter row starts 54 further right than the one above, and keys come every 106: "a"
      // starts at 64 and "z" at 118.
      const int x = 10 + 54 * r + 106 * static_cast<int>(k);
      keys.push_back(clickable_text(std::string(1, rows[r][k]),
                                    {x, top + 130 + 150 * r, x + 96, top + 260 + 150 * r}, ""));
    }
  }
  keys.push_back(clickable_text("符", {10, top + 580, 150, top + 710}, ""));
  keys.push_back(clickable_text("中/英", {160, top + 580, 300, top + 710}, ""));
  keys.push_back(clickable_text("空格", {310, top + 580, 770, top + 710}, ""));
  // The only key with an action; it submits the search just like the button on the search page.
  keys.push_back(clickable_text("搜索", {780, top + 580, 1070, top + 710}, "submit"));
  window = layout("android.widget.FrameLayout", {0, top, 1080, bottom},
                  {layout("android.widget.LinearLayout", {0, top, 1080, bottom}, std::move(keys))});
  set_package(window, "com.sohu.inputmethod.sogou");
  return window;
}

// An error page with the given lines. The last text becomes the reload button and the others plain
// lines: three texts give lines at 1040 and 1116 and a button at 1222.
Ui draw_error_page(const std::vector<std::string>& texts, const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  Ui back = image_view({16, 96, 112, 168}, "", "返回");
  back.clickable = true;
  back.action = "back";
  std::vector<Ui> children{std::move(back), image_view({390, 700, 690, 1000})};
  int y = 1040;
  // Writing i + 1 < size() instead of subtracting 1 keeps an empty list from wrapping round to a
  // huge count.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    children.push_back(text_view(texts[i], {140, y, 940, y + 56}));
    y += 76;
  }
  if (!texts.empty()) children.push_back(clickable_text(texts.back(), {340, y + 30, 740, y + 130}, "reload"));
  return app_window(bottom, std::move(children));
}

// Shown for a product no longer on sale. It uses only the page's recommendation cards, so the
// prices here belong to other products and none to the product itself.
Ui draw_delisted_page(const DetailSpec& page, const ScreenSpec& screen) {
  const int bottom = screen.app_bottom();
  Ui back = image_view({16, 96, 112, 168}, "", "返回");
  back.clickable = true;
  back.action = "back";
  std::vector<Ui> children{
      std::move(back), image_view({390, 400, 690, 700}), text_view("商品已下架", {340, 740, 740, 800}),
      text_view("看看其他商品吧", {340, 820, 740, 866}), text_view("为你推荐", {40, 960, 300, 1020})};
  int i = 0;
  for (const RecCard& card : page.rec_cards) {
    const int x = i % 2 == 0 ? 20 : 540;
    const int y = 1040 + 620 * (i / 2);
    ++i;
    children.push_back(button(
        "android.widget.LinearLayout", {x, y, x + 520, y + 600}, "",
        {image_view({x, y, x + 520, y + 400}), text_view(card.title, {x + 16, y + 416, x + 504, y + 516}),
         text_view(card.price, {x + 16, y + 530, x + 200, y + 590})}));
  }
  Ui root = layout("android.widget.RelativeLayout", {0, 0, 1080, bottom}, std::move(children));
  // The grid can run past the bottom with many cards, and there is no list to scroll, so the page
  // is cut at the app's bottom.
  clip_children(root, 0, bottom);
  return app_window(bottom, {std::move(root)});
}

// The pulled-down shade as a system window, at most 1500 tall. It is measured against the full
// reference height, because it is not confined to the app's area. A notification in it mentions a
// price that belongs to no page.
Ui draw_notification_shade(const ScreenSpec& screen) {
  const int bottom = std::min(1500, screen.ref_height());
  std::vector<Ui> tiles;
  const char* names[] = {"WLAN", "蓝牙", "移动数据", "飞行模式", "手电筒", "自动旋转"};
  for (int i = 0; i < 6; ++i) {
    const int x = 40 + 170 * i;
    Ui tile = button("android.widget.LinearLayout", {x, 200, x + 150, 360}, "shade_tile",
                     {image_view({x + 45, 210, x + 105, 270}), text_view(names[i], {x, 290, x + 150, 340})});
    tile.desc = names[i];
    tiles.push_back(std::move(tile));
  }
  Ui note = button("android.widget.FrameLayout", {30, 420, 1050, 640}, "shade_notification",
                   {image_view({60, 450, 120, 510}), text_view("得物 · 现在", {140, 450, 600, 500}),
                    text_view("你关注的商品降价啦，到手价¥289", {60, 530, 1020, 590})});
  Ui other = button("android.widget.FrameLayout", {30, 660, 1050, 860}, "shade_notification",
                    {text_view("USB 调试已连接", {60, 690, 1020, 740}),
                     text_view("点按即可停用 USB 调试", {60, 760, 1020, 810})});
  Ui root =
      layout("android.widget.FrameLayout", {0, 0, 1080, bottom},
             {text_view("10:42", {40, 40, 300, 140}), text_view("12月16日 周三", {320, 70, 700, 120}),
              layout("android.widget.LinearLayout", {0, 200, 1080, 360}, std::move(tiles)), std::move(note),
              std::move(other), clickable_text("清除", {860, 900, 1040, 960}, "shade_clear")});
  Ui window = layout("android.widget.FrameLayout", {0, 0, 1080, bottom}, {std::move(root)});
  // Relabels the whole tree, so that the package sets these texts apart from the app's own.
  set_package(window, kSystemUiPackage);
  return window;
}

Ui draw_toast(const std::string& text, const ScreenSpec& screen) {
  const int width = text_width(text, 40) + 80;
  // Centres the box on x 540 with at least 40 at each side. A text 400 wide gives a box of 480,
  // from 300 to 780, with the text from 340 to 740; a very long text is held to the margins.
  const int x1 = std::max(40, 540 - width / 2);
  const int y = screen.app_bottom() - 420;
  return layout("android.widget.FrameLayout", {x1, y, 1080 - x1, y + 110},
                {text_view(text, {x1 + 40, y + 30, 1080 - x1 - 40, y + 80}, "android:id/message")});
}

}  // namespace qox::variations
