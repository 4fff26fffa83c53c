// What a program's windows show, read through the desktop's accessibility
// bus (AT-SPI) the way a screen reader reads it: elements the page hides are
// not there, so a text found here is on the screen.
#pragma once

#include <atspi/atspi.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvorin::testing {

// One element of a window: its role, name, text and whether it is checked
// or selected; `press` runs its first action (a click).
struct Accessible {
  std::string role;
  std::string name;
  std::string text;
  bool checked = false;
  bool selected = false;
  std::function<bool()> press;
  // Where it is on the screen, in pixels; none when it has no place there.
  std::function<std::optional<std::array<int, 4>>()> extents;
};

namespace detail {

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

inline std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

inline void collect(AtspiAccessible* node, int depth, std::vector<Accessible>& out) {
  if (depth > 60) return;
  Accessible a;
  a.role = take(atspi_accessible_get_role_name(node, nullptr));
  a.name = take(atspi_accessible_get_name(node, nullptr));
  if (Ref<AtspiText> text{atspi_accessible_get_text_iface(node)}) {
    const gint length = atspi_text_get_character_count(text.get(), nullptr);
    a.text = take(atspi_text_get_text(text.get(), 0, length, nullptr));
  }
  if (Ref<AtspiStateSet> states{atspi_accessible_get_state_set(node)}) {
    a.checked = atspi_state_set_contains(states.get(), ATSPI_STATE_CHECKED);
    a.selected = atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTED);
  }
  g_object_ref(node);
  std::shared_ptr<AtspiAccessible> keep(node, [](AtspiAccessible* p) { g_object_unref(p); });
  a.press = [keep] {
    Ref<AtspiAction> action{atspi_accessible_get_action_iface(keep.get())};
    return action && atspi_action_do_action(action.get(), 0, nullptr);
  };
  a.extents = [keep]() -> std::optional<std::array<int, 4>> {
    Ref<AtspiComponent> component{atspi_accessible_get_component_iface(keep.get())};
    if (!component) return std::nullopt;
    AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr);
    if (!r) return std::nullopt;
    const std::array<int, 4> out{r->x, r->y, r->width, r->height};
    g_free(r);
    if (out[2] <= 0 || out[3] <= 0) return std::nullopt;
    return out;
  };
  out.push_back(std::move(a));
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i)
    if (Ref<AtspiAccessible> child{atspi_accessible_get_child_at_index(node, i, nullptr)})
      collect(child.get(), depth + 1, out);
}

}  // namespace detail

// Every element of the process's windows, in document order.
inline std::vector<Accessible> accessible_elements(int pid) {
  static const bool ready = (atspi_init(), true);
  (void)ready;
  std::vector<Accessible> out;
  detail::Ref<AtspiAccessible> desktop{atspi_get_desktop(0)};
  const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < apps; ++i) {
    detail::Ref<AtspiAccessible> app{atspi_accessible_get_child_at_index(desktop.get(), i, nullptr)};
    if (app && static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) == pid)
      detail::collect(app.get(), 0, out);
  }
  return out;
}

// The first element with this role whose name or text is `label`.
inline std::optional<Accessible> find_accessible(const std::vector<Accessible>& all, const std::string& role,
                                                 const std::string& label) {
  for (const auto& a : all)
    if (a.role == role && (a.name == label || a.text == label)) return a;
  return std::nullopt;
}

}  // namespace palvorin::testing
