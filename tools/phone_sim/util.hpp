#pragma once
// Small helpers every part of the simulator uses: the environment, whole files, words, Base64.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::phone_sim {

// The variable's value, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);

// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// Writes the whole file, creating its folder first; false when it could not be written.
bool write_bytes(const std::filesystem::path& path, std::string_view bytes);

// words[from], words[from + 1], ... joined with single blanks (how adb hands `shell` its arguments).
std::string join(const std::vector<std::string>& words, std::size_t from = 0);

// Base64 in either alphabet ('+' '/' or '-' '_'); padding and line breaks are skipped. Nothing when
// any other character appears.
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace qox::phone_sim
