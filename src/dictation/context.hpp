// What a dictation goes into: the kind of text field of the focused
// application (from its program or, for a browser, its window title), the
// text the user had selected there, and the tone that follows from both.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/context_rules.hpp"
#include "platform/desktop.hpp"
#include "records/context.hpp"

namespace palvorin::dictation {

// The program's name from the path of its image: the last component without
// any trailing ".exe", then without any trailing ".EXE".
std::string application_name(std::string_view image_path);
// The name under which the kind tables know a program: the same programs run
// on this desktop under other names ("chromium", "firefox-esr",
// "soffice.bin", …). Trims and lower-cases the name.
std::string known_application_name(std::string_view name);
bool is_browser_app(std::string_view name);
// The field kind of a program by its name and, for a browser, its window
// title (none when it has none); "other" when nothing matches.
std::string field_kind_of(std::string_view name, const std::optional<std::string>& title);
// "Mail", "Dokument", … ; none for "other" and unknown kinds.
std::optional<std::string> context_kind_label(std::string_view kind);

// The text selected in the window in front, cut for the context. None for
// this program's windows and terminals, and when the selection belongs to
// another program; the clipboard is never touched and no key is sent.
std::optional<std::string> selection_of(platform::Desktop& desktop,
                                        const std::optional<platform::ForegroundWindow>& front);

// The collector's work: the kind of the window in front (handed to
// `kind_known` as soon as it is known, before the selection is read), the
// material and the tone for the tone setting. `formulate` stays false.
records::ContextFile collect_context(platform::Desktop& desktop, std::string_view tone_setting,
                                     const std::function<void(const std::string&)>& kind_known);

}  // namespace palvorin::dictation
