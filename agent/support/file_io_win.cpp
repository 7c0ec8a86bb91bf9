// File system calls on Windows: wide-character paths, FlushFileBuffers for the flush and
// MoveFileExW for the one-step replacement.
#include <windows.h>

#include "agent/support/file_io.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox::support::file_io {
namespace {

FileError file_error(const std::string& action, const std::filesystem::path& path, DWORD error) {
  std::string reason = win::error_text(error);
  return FileError(action + " " + win::to_utf8(path.wstring()) + ": " + reason, reason);
}

// Closes the handle on every path out of a scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Bytes per ReadFile/WriteFile call, well below the 4 GiB a DWORD can count.
constexpr DWORD CHUNK = 1u << 20;

}  // namespace

std::string read(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw file_error("cannot open", path, GetLastError());
  std::string data;
  std::string buf(CHUNK, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf.data(), CHUNK, &n, nullptr))
      throw file_error("cannot read", path, GetLastError());
    if (n == 0) return data;
    data.append(buf.data(), n);
  }
}

std::string read_regular(const std::filesystem::path& path, const ReadRules& rules) {
  using Reason = FileRefused::Reason;
  using Kind = FileRefused::Kind;
  const std::size_t max_bytes = rules.max_bytes;
  // What the path names, before it is opened. A folder cannot be opened this way (that needs
  // FILE_FLAG_BACKUP_SEMANTICS); a link (a reparse point) is refused where links are not followed.
  // Who may read the file is the profile's access list: rules.owner_only checks nothing here.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (!rules.follow_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      throw FileRefused(path, Reason::not_regular, Kind::link, "");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw FileRefused(path, Reason::not_regular, Kind::folder, "");
  }
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (rules.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      throw FileRefused(path, Reason::missing, Kind::other, "");
    if (error == ERROR_ACCESS_DENIED) throw FileRefused(path, Reason::denied, Kind::other, "");
    throw FileRefused(path, Reason::unreadable, Kind::other, win::error_text(error));
  }
  // Pipes and character devices (CON, NUL, COM1) are FILE_TYPE_PIPE and FILE_TYPE_CHAR.
  const DWORD type = GetFileType(file.get());
  if (type != FILE_TYPE_DISK)
    throw FileRefused(path, Reason::not_regular, type == FILE_TYPE_PIPE ? Kind::pipe : Kind::device, "");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size))
    throw FileRefused(path, Reason::unreadable, Kind::regular, win::error_text(GetLastError()));
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > max_bytes)
    throw FileRefused(path, Reason::too_large, Kind::regular, "", max_bytes);
  // One byte beyond the cap tells a file that grew while being read.
  std::string data(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > max_bytes) throw FileRefused(path, Reason::too_large, Kind::regular, "", max_bytes);
      data.resize(data.size() * 2 < max_bytes + 1 ? data.size() * 2 : max_bytes + 1);
    }
    const std::size_t room = data.size() - got;
    DWORD n = 0;
    if (!ReadFile(file.get(), data.data() + got, room < CHUNK ? static_cast<DWORD>(room) : CHUNK, &n,
                  nullptr))
      throw FileRefused(path, Reason::unreadable, Kind::regular, win::error_text(GetLastError()));
    if (n == 0) {
      data.resize(got);
      return data;
    }
    got += n;
  }
}

// `Readers` has no counterpart to set at creation: the data folder lives under the user's profile,
// whose access list already limits it to the user.
void write(const std::filesystem::path& path, std::string_view bytes, Create create, Readers, bool flush) {
  const DWORD disposition = create == Create::exclusive ? CREATE_NEW : CREATE_ALWAYS;
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw file_error("cannot create", path, GetLastError());
  while (!bytes.empty()) {
    const DWORD want = bytes.size() < CHUNK ? static_cast<DWORD>(bytes.size()) : CHUNK;
    DWORD n = 0;
    if (!WriteFile(file.get(), bytes.data(), want, &n, nullptr))
      throw file_error("cannot write", path, GetLastError());
    bytes.remove_prefix(n);
  }
  if (flush && !FlushFileBuffers(file.get())) throw file_error("cannot flush", path, GetLastError());
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw file_error("cannot replace", to, GetLastError());
}

void remove_quietly(const std::filesystem::path& path) noexcept { DeleteFileW(path.c_str()); }

}  // namespace qox::support::file_io
