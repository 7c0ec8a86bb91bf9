// Thread names on Linux and macOS through pthreads.
#include <pthread.h>

#include <string>

#include "agent/support/thread_name.hpp"

namespace qox::support {

void set_current_thread_name(std::string_view name) {
#if defined(__APPLE__)
  ::pthread_setname_np(std::string(name).c_str());
#elif defined(__linux__)
  // The kernel keeps 16 bytes with the terminator; longer names are refused, not cut.
  constexpr std::size_t LIMIT = 15;
  std::size_t size = name.size();
  if (size > LIMIT) {
    size = LIMIT;
    while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  }
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, size)).c_str());
#else
  (void)name;
#endif
}

}  // namespace qox::support
