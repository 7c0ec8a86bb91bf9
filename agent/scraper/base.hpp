#pragma once
// The old name of price_source.hpp and snapshot.hpp, kept only while the node core moves to the
// new names; it goes with its last user.
#include "agent/scraper/price_source.hpp"
