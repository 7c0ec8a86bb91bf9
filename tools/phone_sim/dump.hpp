#pragma once
// UI dumps of the simulated phone: written the way Android's dumper writes them, and read back
// just far enough to know where a tap landed.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qox::phone_sim {

// Attribute-value escaping as Android's serializer does it (line breaks and tabs as references).
std::string xml_escape(std::string_view text);

// A whole dump from a tree of node objects (see README "screens"): one line, no final newline.
// `typed_text` replaces "{{typed_text}}" inside string members before escaping.
std::string dump_from_nodes(const nlohmann::json& nodes, const std::string& default_package,
                            const std::string& typed_text);

// Replaces every "{{typed_text}}" with the XML-escaped text.
std::string substitute_typed_text(std::string dump, const std::string& typed_text);

// The dump drawn `fx` by `fy` times as large: every number of every bounds="[x1,y1][x2,y2]"
// attribute scaled (x by fx, y by fy) and rounded to the nearest pixel; nothing else changes.
std::string scale_bounds(std::string_view xml, double fx, double fy);

struct DumpNode {
  std::string resource_id;
  std::string text;
  std::string content_desc;
  bool has_bounds = false;
  long x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Every node element of the dump; a dump that cannot be parsed gives what was read before the error.
std::vector<DumpNode> read_dump_nodes(std::string_view xml);

}  // namespace qox::phone_sim
