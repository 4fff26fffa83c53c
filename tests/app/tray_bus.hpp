// The program's tray menu as the desktop's panel sees it: the menu exported
// on the session bus (dbusmenu), read and clicked with gdbus.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace palvorin::testing {

// The command's standard output, trailing newline removed.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct MenuRow {
  int id;
  std::string label;  // "-" for a separator
  bool enabled;
};

// The process's unique name on the session bus.
inline std::string bus_name(int pid) {
  const std::string names = output_of(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  const std::regex unique("':1\\.[0-9]+'");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), unique);
       it != std::sregex_iterator(); ++it) {
    const std::string name = it->str().substr(1, it->str().size() - 2);
    const std::string owner = output_of(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
        name + " 2>/dev/null");
    if (owner == "(uint32 " + std::to_string(pid) + ",)") return name;
  }
  return "";
}

inline std::string menu_call(const std::string& name, const std::string& method_and_args) {
  return output_of("gdbus call --session --dest " + name +
                   " --object-path /org/ayatana/NotificationItem/palvorin/Menu --method "
                   "com.canonical.dbusmenu." +
                   method_and_args + " 2>&1");
}

// The menu's rows, top to bottom.
inline std::vector<MenuRow> menu_layout(const std::string& name) {
  const std::string text = menu_call(name, "GetLayout -- 0 -1 '[]'");
  std::vector<MenuRow> rows;
  const std::regex row("<\\(([0-9]+), \\{([^}]*)\\}");
  const std::regex label("'label': <'([^']*)'>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator();
       ++it) {
    const std::string props = (*it)[2];
    std::smatch m;
    MenuRow r{std::stoi((*it)[1]), "-", props.find("'enabled': <false>") == std::string::npos};
    if (props.find("'separator'") == std::string::npos && std::regex_search(props, m, label))
      r.label = m[1];
    rows.push_back(r);
  }
  return rows;
}

// Clicks the menu's row with this id.
inline void click_menu_item(const std::string& name, int id) {
  (void)menu_call(name, "Event -- " + std::to_string(id) + " clicked '<0>' 0");
}

// The rows' labels, top to bottom.
inline std::vector<std::string> menu_labels(const std::string& name) {
  std::vector<std::string> labels;
  for (const auto& r : menu_layout(name)) labels.push_back(r.label);
  return labels;
}

// Clicks the first row labelled `label`; false when there is none.
inline bool click_menu_row(const std::string& name, const std::string& label) {
  for (const auto& r : menu_layout(name)) {
    if (r.label != label) continue;
    click_menu_item(name, r.id);
    return true;
  }
  return false;
}

}  // namespace palvorin::testing
