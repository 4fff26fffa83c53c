/*
 * Turns starting the program at login on and off by writing or deleting one desktop entry in the
 * user's autostart directory. The entry's presence is the whole state: nothing is cached, so
 * enabled, enable and disable each go to the file system afresh. xdg_autostart works out the
 * entry's path from the given Env.
 */
#include "platform/autostart.hpp"

#include <fstream>
#include <system_error>

namespace palvorin::platform {

namespace fs = std::filesystem;

namespace {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(fs::path entry, fs::path program) : entry_(std::move(entry)), program_(std::move(program)) {}

  std::expected<bool, std::string> enabled() override {
    std::error_code ec;
    const bool exists = fs::exists(entry_, ec);
    if (ec) return std::unexpected(ec.message());
    return exists;
  }

  std::expected<void, std::string> enable() override {
    std::error_code ec;
    fs::create_directories(entry_.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(entry_, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Orlenta\nExec=" << quoted(program_.string())
        << "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
    // Closing flushes the buffered text, so a full disk or a failed open shows up in the check
    // that follows.
    out.close();
    if (!out) return std::unexpected("Konnte " + entry_.string() + " nicht schreiben.");
    return {};
  }

  std::expected<void, std::string> disable() override {
    std::error_code ec;
    // Removing a missing file is no error, so disabling twice succeeds.
    fs::remove(entry_, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

 private:
  // The Exec key's quoting: the path in double quotes, with ", `, $ and the
  // backslash escaped.
  static std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
      out += c;
    }
    return out + "\"";
  }

  fs::path entry_;
  fs::path program_;
};

}  // namespace

std::unique_ptr<Autostart> xdg_autostart(const Env& env, std::string name, fs::path program) {
  fs::path config;
  // An empty XDG_CONFIG_HOME counts as unset; without HOME too, the entry goes under
  // /.config/autostart.
  if (auto c = env("XDG_CONFIG_HOME"); c && !c->empty())
    config = *c;
  else
    config = fs::path(env("HOME").value_or("/")) / ".config";
  return std::make_unique<XdgAutostart>(config / "autostart" / (name + ".desktop"), std::move(program));
}

}  // namespace palvorin::platform
