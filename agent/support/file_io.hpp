#pragma once
// The system calls behind support/files, one implementation per platform (file_io_posix.cpp,
// file_io_win.cpp). Every failure throws FileError "<action> <path>: <system's reason>".
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/support/files.hpp"

namespace qox::support::file_io {

enum class Create {
  replace,    // create the file or truncate an existing one
  exclusive,  // create a new file; fail when one exists
};

// Whole file as bytes.
std::string read(const std::filesystem::path& path);
// support::read_regular_file: throws FileRefused (not FileError).
std::string read_regular(const std::filesystem::path& path, const ReadRules& rules);
// Writes all bytes to the file; with `flush` they reach the disk before this returns.
void write(const std::filesystem::path& path, std::string_view bytes, Create create, Readers readers,
           bool flush);
// Renames `from` over `to`, replacing `to` in one step.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file, ignoring every error (clean-up after a failure).
void remove_quietly(const std::filesystem::path& path) noexcept;

}  // namespace qox::support::file_io
