/*
 * Answers which physical key a UI Events code, a scan code or a virtual key stands for, from one
 * constant table of the US alphanumeric block. The three lookups share one linear search and
 * differ only in the field they compare. The table never changes after compilation, so calls need
 * no lock or set-up, and the returned rows and span stay valid as long as the program runs.
 */
#include "platform/desktop.hpp"

#include <algorithm>

namespace palvorin::platform {

namespace {

// Code, scan code and virtual key are each unique across the rows; a repeated value would hide the
// later row, because the search stops at the first match.
constexpr LayoutKey kLayoutKeys[] = {
    {"KeyA", 0x1E, 0x41, U'A'},        {"KeyB", 0x30, 0x42, U'B'},
    {"KeyC", 0x2E, 0x43, U'C'},        {"KeyD", 0x20, 0x44, U'D'},
    {"KeyE", 0x12, 0x45, U'E'},        {"KeyF", 0x21, 0x46, U'F'},
    {"KeyG", 0x22, 0x47, U'G'},        {"KeyH", 0x23, 0x48, U'H'},
    {"KeyI", 0x17, 0x49, U'I'},        {"KeyJ", 0x24, 0x4A, U'J'},
    {"KeyK", 0x25, 0x4B, U'K'},        {"KeyL", 0x26, 0x4C, U'L'},
    {"KeyM", 0x32, 0x4D, U'M'},        {"KeyN", 0x31, 0x4E, U'N'},
    {"KeyO", 0x18, 0x4F, U'O'},        {"KeyP", 0x19, 0x50, U'P'},
    {"KeyQ", 0x10, 0x51, U'Q'},        {"KeyR", 0x13, 0x52, U'R'},
    {"KeyS", 0x1F, 0x53, U'S'},        {"KeyT", 0x14, 0x54, U'T'},
    {"KeyU", 0x16, 0x55, U'U'},        {"KeyV", 0x2F, 0x56, U'V'},
    {"KeyW", 0x11, 0x57, U'W'},        {"KeyX", 0x2D, 0x58, U'X'},
    {"KeyY", 0x15, 0x59, U'Y'},        {"KeyZ", 0x2C, 0x5A, U'Z'},
    {"Digit1", 0x02, 0x31, U'1'},      {"Digit2", 0x03, 0x32, U'2'},
    {"Digit3", 0x04, 0x33, U'3'},      {"Digit4", 0x05, 0x34, U'4'},
    {"Digit5", 0x06, 0x35, U'5'},      {"Digit6", 0x07, 0x36, U'6'},
    {"Digit7", 0x08, 0x37, U'7'},      {"Digit8", 0x09, 0x38, U'8'},
    {"Digit9", 0x0A, 0x39, U'9'},      {"Digit0", 0x0B, 0x30, U'0'},
    {"Minus", 0x0C, 0xBD, U'-'},       {"Equal", 0x0D, 0xBB, U'='},
    {"BracketLeft", 0x1A, 0xDB, U'['}, {"BracketRight", 0x1B, 0xDD, U']'},
    {"Backslash", 0x2B, 0xDC, U'\\'},  {"Semicolon", 0x27, 0xBA, U';'},
    {"Quote", 0x28, 0xDE, U'\''},      {"Comma", 0x33, 0xBC, U','},
    {"Period", 0x34, 0xBE, U'.'},      {"Slash", 0x35, 0xBF, U'/'},
    {"Backquote", 0x29, 0xC0, U'`'},
};
// Catches a row dropped or added by mistake, since the header promises 47: 26 letters, 10 digits
// and 11 punctuation keys.
static_assert(std::size(kLayoutKeys) == 47);

// Compares `value` with the field that `member` points to: scan 0x1E gives the KeyA row, while 0
// matches no row and gives nullptr.
template <class V, class M>
const LayoutKey* find_key(const V& value, M member) {
  const auto it = std::ranges::find(kLayoutKeys, value, member);
  return it == std::end(kLayoutKeys) ? nullptr : &*it;
}

}  // namespace

std::span<const LayoutKey> layout_keys() {
  return kLayoutKeys;
}

const LayoutKey* layout_key_by_code(std::string_view code) {
  return find_key(code, &LayoutKey::code);
}

const LayoutKey* layout_key_by_scan(std::uint32_t scan) {
  return find_key(scan, &LayoutKey::scan);
}

const LayoutKey* layout_key_by_vk(std::uint32_t vk) {
  return find_key(vk, &LayoutKey::vk);
}

}  // namespace palvorin::platform
