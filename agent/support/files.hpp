#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qox::support {

// Whole file as bytes; throws std::runtime_error (with the path and the OS reason) on failure.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, replacing the file; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qox::support
