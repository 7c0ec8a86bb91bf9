// The dump reader and every query over its records, fed any bytes a dump file could hold; also the
// thumbnail's search for the main image in the raw dump text.
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/product_image.hpp"
#include "agent/support/text.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  const auto& file = qox::fuzz::input_file(bytes, ".xml");

  try {
    ui_xml_contains(file, {"立即购买", "¥", ""});
    is_valid_ui_xml(file);
  } catch (const DumpError&) {
  }
  // The thumbnail reads the dump's text with invalid bytes dropped.
  find_main_image_box(qox::support::drop_invalid_utf8(bytes));
  clean_text(qox::support::drop_invalid_utf8(bytes.substr(0, 512)));

  try {
    const DumpReading reading = read_dump_once(file);
    for (const auto& element : reading.elements) {
      if (!element.bounds) continue;
      parse_bounds(*element.bounds);
      try {
        bounds_center(*element.bounds);
      } catch (const DumpError&) {
      }
    }
    for (const auto& node : reading.bounded) {
      node_area(*node);
      center_from_node(node);
      try {
        (void)(std::int64_t{node->x1()} + node->y1() + node->x2() + node->y2());
      } catch (const DumpError&) {
      }
    }

    find_node_by_resource_id(file, "com.shizhuang.duapp:id/buyButton");
    find_node_by_resource_id(file, "");
    find_node_center_any_text(file, {"立即购买", "知道了", ""});
    const NodeList nodes = nodes_with_value(file);
    find_nodes_by_resource_ids(nodes, {"com.shizhuang.duapp:id/tvName", "tvPrice", ""});
    split_columns(nodes, 540);
    nodes_within(nodes, 0, 1080, 320, 2400);
    dedupe_by_signature(nodes);
  } catch (const DumpError&) {
  }
  return 0;
}
