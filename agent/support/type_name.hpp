#pragma once
// Readable names of exception types, for log lines about errors nobody expected.
#include <exception>
#include <string>

namespace qox::support {

// The name of the exception's dynamic type, e.g. "qox::ServerError". Demangled where the
// compiler's ABI offers it (GCC, Clang, MinGW); with MSVC its own readable name
// ("class qox::ServerError").
std::string type_name(const std::exception& e);

}  // namespace qox::support
