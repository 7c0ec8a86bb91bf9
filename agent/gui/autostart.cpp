// The start at login of a system the window cannot set it on yet: the switch says so.
#include "agent/gui/autostart.hpp"

#include <stdexcept>

namespace qox::gui {

namespace {

class UnsupportedAutostart final : public Autostart {
 public:
  bool supported() const override { return false; }
  bool enabled() const override { return false; }
  void set(bool) override { throw std::runtime_error("这个系统上还不能从窗口里设置开机自动启动"); }
  std::string where() const override { return ""; }
};

}  // namespace

std::shared_ptr<Autostart> unsupported_autostart() { return std::make_shared<UnsupportedAutostart>(); }

}  // namespace qox::gui
