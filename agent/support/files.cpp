#include "agent/support/files.hpp"

#include <random>

#include "agent/support/file_io.hpp"

namespace qox::support {

std::string read_file(const std::filesystem::path& path) { return file_io::read(path); }

void write_file(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
  file_io::write(path, bytes, file_io::Create::replace, readers, false);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
  std::random_device rd;
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(rd());
  try {
    file_io::write(temp, bytes, file_io::Create::exclusive, readers, true);
    file_io::replace(temp, path);
  } catch (...) {
    file_io::remove_quietly(temp);
    throw;
  }
}

}  // namespace qox::support
