// Autostart on freedesktop.org desktops: a desktop entry in $XDG_CONFIG_HOME/autostart (by
// default ~/.config/autostart), named like the installed launcher so the two are one program.
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "agent/gui/app.hpp"
#include "agent/gui/autostart.hpp"
#include "agent/support/files.hpp"

namespace qox::gui {

namespace {

// The largest autostart entry read; ours is a few hundred bytes.
constexpr std::size_t MAX_ENTRY_BYTES = 64 * 1024;

// The Exec value for `program` under the desktop entry rules: quoted when it holds a blank or a
// reserved character, with ", `, $ and \ escaped inside the quotes, and % doubled.
std::string exec_value(const std::string& program) {
  // Quoting is decided over the whole string and applied once at the end, so a single blank
  // anywhere wraps the full path. A % needs no quotes of its own: /opt/50%/app becomes
  // /opt/50%%/app.
  bool quote = false;
  std::string out;
  for (char c : program) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '\\' || c == '>' || c == '<' ||
        c == '~' || c == '|' || c == '&' || c == ';' || c == '$' || c == '*' || c == '?' || c == '#' ||
        c == '(' || c == ')' || c == '`')
      quote = true;
    if (c == '%') out += '%';
    // The four characters escaped here also set quote above, so an escape never ends up outside
    // quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  if (quote) out = "\"" + out + "\"";
  // Inside a desktop entry's string value a backslash is itself escaped once more.
  std::string value;
  // For the path /a b/$x the first pass gives "/a b/\$x" and this one "/a b/\\$x"; a backslash in
  // the path itself ends up as four.
  for (char c : out) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path program, std::filesystem::path file)
      : program_(std::move(program)), file_(std::move(file)) {}

  bool supported() const override { return !file_.empty(); }

  bool enabled() const override {
    if (file_.empty()) return false;
    try {
      // Read on every state poll: a FIFO, a device or a huge file in its place is no entry of ours.
      const std::string text = support::read_regular_file(file_, MAX_ENTRY_BYTES);
      return text.find("\nHidden=true") == std::string::npos &&
             text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }

  void set(bool on) override {
    if (file_.empty()) throw std::runtime_error("找不到用户的主目录，没法设置开机自动启动");
    std::error_code ec;
    if (!on) {
      // A missing file sets no error here, so switching off twice succeeds.
      std::filesystem::remove(file_, ec);
      if (ec) throw std::runtime_error("没能删除 " + file_.string() + "：" + ec.message());
      return;
    }
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) throw std::runtime_error("没能建立文件夹 " + file_.parent_path().string() + "：" + ec.message());
    // The text is built from scratch rather than edited, so a Hidden=true line in an older file
    // disappears and enabled() reads true again.
    const std::string entry = std::string("[Desktop Entry]\n") +
                              "Type=Application\n"
                              "Name=" +
                              WINDOW_TITLE +
                              "\n"
                              "Comment=开机后自动打开采集节点\n"
                              "Exec=" +
                              exec_value(program_.string()) +
                              "\n"
                              "Icon=" +
                              LAUNCHER_NAME +
                              "\n"
                              "Terminal=false\n"
                              "StartupWMClass=" +
                              LAUNCHER_NAME +
                              "\n"
                              "X-GNOME-Autostart-enabled=true\n";
    try {
      support::write_file_atomic(file_, entry);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("没能写入开机启动项：") + e.what());
    }
  }

  std::string where() const override { return file_.string(); }

 private:
  std::filesystem::path program_;
  std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<Autostart> system_autostart(
    const std::filesystem::path& program,
    std::function<std::optional<std::string>(const std::string&)> getenv) {
  if (!getenv) {
    getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      // A std::string must not be built from a null pointer, so an unset variable becomes nullopt.
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  }
  std::filesystem::path folder;
  // Only an absolute XDG_CONFIG_HOME counts (the base-directory rules say to ignore others).
  if (auto config = getenv("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
    folder = std::filesystem::path(*config) / "autostart";
  else if (auto home = getenv("HOME"); home && !home->empty())
    folder = std::filesystem::path(*home) / ".config" / "autostart";
  // With neither variable usable the path must stay empty: appending the name would give a
  // relative path in the working directory, and supported() would answer true. With HOME=/home/u
  // and XDG_CONFIG_HOME=cfg, the relative value is skipped and the folder is
  // /home/u/.config/autostart.
  const auto file = folder.empty() ? folder : folder / (std::string(LAUNCHER_NAME) + ".desktop");
  return std::make_shared<XdgAutostart>(program, file);
}

}  // namespace qox::gui
