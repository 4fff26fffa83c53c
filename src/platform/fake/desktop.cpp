/*
 * Answers keyboard-layout lookups from two maps and plays a desktop whose clipboard, PRIMARY
 * selection, windows and key chords live in memory. A lookup goes from scan code to virtual key to
 * character, and the German layout is the US one with entries replaced. The desktop's state sits
 * behind one recursive mutex, because set_clipboard_text and the chord hook can enter it again on
 * the same thread. Copying or clearing raises the sequence number, so a caller can notice a new
 * copy of an identical text.
 */
#include "platform/fake/desktop.hpp"

#include <utility>

namespace palvorin::platform::fake {

namespace {

// Marks a dead key's character: the top bit lies above every Unicode code point, so the low bits
// keep the character, as in kDead | '^' giving 0x8000005E.
constexpr std::uint32_t kDead = 0x80000000u;

// Scan code, virtual key and character of the US alphanumeric block.
struct UsKey {
  std::uint32_t scan, vk, ch;
};

constexpr UsKey kUs[] = {
    {0x1E, 'A', 'A'},   {0x30, 'B', 'B'},  {0x2E, 'C', 'C'},   {0x20, 'D', 'D'},  {0x12, 'E', 'E'},
    {0x21, 'F', 'F'},   {0x22, 'G', 'G'},  {0x23, 'H', 'H'},   {0x17, 'I', 'I'},  {0x24, 'J', 'J'},
    {0x25, 'K', 'K'},   {0x26, 'L', 'L'},  {0x32, 'M', 'M'},   {0x31, 'N', 'N'},  {0x18, 'O', 'O'},
    {0x19, 'P', 'P'},   {0x10, 'Q', 'Q'},  {0x13, 'R', 'R'},   {0x1F, 'S', 'S'},  {0x14, 'T', 'T'},
    {0x16, 'U', 'U'},   {0x2F, 'V', 'V'},  {0x11, 'W', 'W'},   {0x2D, 'X', 'X'},  {0x15, 'Y', 'Y'},
    {0x2C, 'Z', 'Z'},   {0x02, '1', '1'},  {0x03, '2', '2'},   {0x04, '3', '3'},  {0x05, '4', '4'},
    {0x06, '5', '5'},   {0x07, '6', '6'},  {0x08, '7', '7'},   {0x09, '8', '8'},  {0x0A, '9', '9'},
    {0x0B, '0', '0'},   {0x0C, 0xBD, '-'}, {0x0D, 0xBB, '='},  {0x1A, 0xDB, '['}, {0x1B, 0xDD, ']'},
    {0x2B, 0xDC, '\\'}, {0x27, 0xBA, ';'}, {0x28, 0xDE, '\''}, {0x33, 0xBC, ','}, {0x34, 0xBE, '.'},
    {0x35, 0xBF, '/'},  {0x29, 0xC0, '`'},
};

}  // namespace

FakeKeyLayout FakeKeyLayout::us() {
  FakeKeyLayout l;
  for (const auto& k : kUs) {
    l.scans_[k.scan] = k.vk;
    l.chars_[k.vk] = k.ch;
  }
  return l;
}

FakeKeyLayout FakeKeyLayout::german() {
  // Starting from the US tables leaves unlisted keys as they are. Scan 0x0C shows why both tables
  // change: it moves from 0xBD to 0xDB, whose character becomes 0xDF (ß) instead of '['. Y and Z
  // need only new virtual keys, since their characters stay the same.
  FakeKeyLayout l = us();
  // Keys that carry another virtual key on this layout, by scan code.
  constexpr std::pair<std::uint32_t, std::uint32_t> kMoved[] = {
      {0x15, 'Z'},  {0x2C, 'Y'},  {0x0C, 0xDB}, {0x0D, 0xDD}, {0x1A, 0xBA}, {0x1B, 0xBB},
      {0x2B, 0xBF}, {0x27, 0xC0}, {0x28, 0xDE}, {0x29, 0xDC}, {0x35, 0xBD},
  };
  for (const auto& [scan, vk] : kMoved) l.scans_[scan] = vk;
  // Characters of the punctuation virtual keys on this layout.
  constexpr std::pair<std::uint32_t, std::uint32_t> kChars[] = {
      {0xDB, 0xDF}, {0xDD, kDead | 0xB4}, {0xBA, 0xFC}, {0xBB, '+'}, {0xBF, '#'}, {0xC0, 0xF6},
      {0xDE, 0xE4}, {0xDC, kDead | '^'},  {0xBD, '-'},  {0xBC, ','}, {0xBE, '.'},
  };
  for (const auto& [vk, ch] : kChars) l.chars_[vk] = ch;
  return l;
}

std::uint32_t FakeKeyLayout::virtual_key_of_scan(std::uint32_t scan) const {
  const auto it = scans_.find(scan);
  return it == scans_.end() ? 0 : it->second;
}

std::uint32_t FakeKeyLayout::character_of_virtual_key(std::uint32_t vk) const {
  const auto it = chars_.find(vk);
  return it == chars_.end() ? 0 : it->second;
}

std::optional<std::string> FakeDesktop::clipboard_text() {
  std::lock_guard lock(mu_);
  if (content_ != ClipboardContent::Text) return std::nullopt;
  return text_;
}

ClipboardContent FakeDesktop::clipboard_content() {
  std::lock_guard lock(mu_);
  return content_;
}

std::uint64_t FakeDesktop::clipboard_sequence() {
  std::lock_guard lock(mu_);
  return sequence_;
}

bool FakeDesktop::set_clipboard_text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (refuse_clipboard) return false;
  // copy_text locks mu_ again, which only a recursive mutex allows on the same thread.
  copy_text(std::string(text));
  return true;
}

bool FakeDesktop::clear_clipboard() {
  std::lock_guard lock(mu_);
  if (refuse_clipboard) return false;
  content_ = ClipboardContent::Empty;
  text_.clear();
  ++sequence_;
  return true;
}

bool FakeDesktop::send_key_chord(char32_t character, bool with_shift) {
  std::lock_guard lock(mu_);
  if (refuse_chords) return false;
  chords.push_back({character, with_shift});
  // The hook runs before this call returns and still under the lock, so other threads cannot use
  // the clipboard between the chord and the application's answer.
  if (on_chord) on_chord(chords.back());
  return true;
}

bool FakeDesktop::send_shift_insert() {
  return send_key_chord(kInsert, true);
}

std::optional<std::string> FakeDesktop::primary_text() {
  std::lock_guard lock(mu_);
  if (!primary) return std::nullopt;
  return primary->text;
}

bool FakeDesktop::set_primary_text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (refuse_clipboard) return false;
  primary = Primary{std::string(text), 0};
  return true;
}

void FakeDesktop::release_primary() {
  std::lock_guard lock(mu_);
  if (primary && primary->owner == 0) primary.reset();
}

std::optional<std::string> FakeDesktop::selected_text(const ForegroundWindow& window) {
  std::lock_guard lock(mu_);
  // A selection with owner 0 never counts as selected text, even for a window whose id is 0.
  if (!primary || primary->owner == 0 || primary->owner != window.id) return std::nullopt;
  return primary->text;
}

void FakeDesktop::hang_owner() {
  std::lock_guard lock(mu_);
  // sequence_ stays put; clipboard_text returns nothing because the content is no longer Text.
  content_ = ClipboardContent::Unknown;
}

void FakeDesktop::add_own_window(std::uint64_t id) {
  std::lock_guard lock(mu_);
  own_.insert(id);
}

void FakeDesktop::remove_own_window(std::uint64_t id) {
  std::lock_guard lock(mu_);
  own_.erase(id);
}

std::optional<ForegroundWindow> FakeDesktop::foreground_window() {
  std::lock_guard lock(mu_);
  // Worked out again at each call, so a value the test put in front->own is overwritten.
  if (front) front->own = own_.contains(front->id);
  return front;
}

void FakeDesktop::copy_text(std::string text) {
  std::lock_guard lock(mu_);
  // refuse_clipboard is not consulted here, so another program's copy succeeds while
  // set_clipboard_text is refused.
  content_ = ClipboardContent::Text;
  text_ = std::move(text);
  ++sequence_;
}

void FakeDesktop::copy_other() {
  std::lock_guard lock(mu_);
  content_ = ClipboardContent::Other;
  text_.clear();
  ++sequence_;
}

}  // namespace palvorin::platform::fake
