/*
 * Takes the dynamic type's name from typeid and demangles it where <cxxabi.h> exists, else returns
 * it raw.
 */
#include "agent/support/type_name.hpp"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define QOX_HAVE_CXXABI 1
#endif

namespace qox::support {

std::string type_name(const std::exception& e) {
  const char* name = typeid(e).name();
#ifdef QOX_HAVE_CXXABI
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return name;
}

}  // namespace qox::support
