#pragma once
// Every JSON value of the node is an ordered_json, so members go out in the order they were set.
#include <nlohmann/json.hpp>

namespace qox {
using Json = nlohmann::ordered_json;
}
