#include "agent/main.hpp"

namespace qox {
int main(int, char**) { return 0; }
}  // namespace qox
