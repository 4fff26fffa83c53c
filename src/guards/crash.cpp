/*
 * Turns a broken contract or an uncaught exception into a crash report on disk. install registers
 * a hook for platform::fatal and a terminate handler that itself ends in fatal, so both cases
 * reach on_broken_contract. That function takes the stack as text from capture_trace, lets
 * panic_frames parse it into frames, writes the report and then calls the hook that was there
 * before. The text format ties the two halves together: a change to what capture_trace prints
 * needs a matching change in panic_frames. The folder and the earlier hook are shared through one
 * HookState.
 */
#include "guards/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>

#include "guards/native.hpp"
#include "guards/own_modules.hpp"
#include "platform/fatal.hpp"

namespace palvorin::guards {

namespace fs = std::filesystem;

namespace {

// Frames that say nothing about where our code broke: the standard library,
// the C++ runtime, the C library's thread and process entries, unresolved
// addresses, and the machinery of the hook itself.
constexpr std::string_view kDroppedPrefixes[] = {
    "std::",
    "<std::",
    "__gnu_cxx::",
    "<__gnu_cxx::",
    "__",
    "<unknown>",
    "_start",
    "start_thread",
    "clone",
    "palvorin::guards::crash_hook",
    "palvorin::platform::fatal",
    "palvorin::platform::run_crash_hook",
};

bool all_digits(std::string_view s) {
  // Without this an empty string would pass as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  // Past this point a character other than white space exists, so the search from the end cannot
  // fail.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// An unsigned decimal line number (a leading "+" allowed) of at most 10000000.
std::optional<std::uint32_t> source_line(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only digits are left here, so from_chars can fail just on a value too large for 32 bits.
  // Smaller values are still held to kMaxLine.
  if (ec != std::errc() || end != s.data() + s.size() || v > kMaxLine) return std::nullopt;
  return v;
}

bool closure_segment(std::string_view seg) {
  return seg == "{{closure}}" || seg.starts_with("{closure#") || seg.starts_with("{lambda(") ||
         seg.starts_with("{unnamed type#");
}

// "path:line:column" into the frame's file and line.
void attach_location(Frame& frame, std::string_view location) {
  std::string_view rest = location;
  std::optional<std::string_view> middle, first;
  if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    rest = rest.substr(0, c);
    if (auto c2 = rest.rfind(':'); c2 != std::string_view::npos) {
      middle = rest.substr(c2 + 1);
      first = rest.substr(0, c2);
    } else {
      middle = rest;
    }
  }
  frame.line = middle ? source_line(*middle) : std::nullopt;
  frame.file = first ? clean_symbol(base_name(*first)) : std::nullopt;
}

std::optional<Frame> symbol_frame(std::string_view symbol) {
  // Matched against the start of the whole path, before anything is cut from it: "std::sort" is
  // dropped, "app::std_sort" is kept.
  for (auto prefix : kDroppedPrefixes)
    if (symbol.starts_with(prefix)) return std::nullopt;
  // Cuts a final "::h" segment only when exactly 16 hex digits follow the "h". In "app::handle"
  // just "andle" follows, so the name stays whole.
  if (auto h = symbol.rfind("::h"); h != std::string_view::npos) {
    const auto hash = symbol.substr(h + 3);
    bool hex = hash.size() == 16;
    for (char c : hash) hex = hex && is_hex_digit(c);
    if (hex) symbol = symbol.substr(0, h);
  }
  // Repeated because closures nest: "app::run::{{closure}}::{{closure}}" ends as "app::run".
  for (auto cut = symbol.rfind("::");
       cut != std::string_view::npos && closure_segment(symbol.substr(cut + 2));
       cut = symbol.rfind("::"))
    symbol = symbol.substr(0, cut);
  Frame frame;
  // "app::net::open" becomes module "app::net" and function "open". A name without "::" leaves the
  // module unset.
  if (auto cut = symbol.rfind("::"); cut != std::string_view::npos) {
    frame.module = clean_symbol(symbol.substr(0, cut));
    frame.function = clean_symbol(symbol.substr(cut + 2));
  } else {
    frame.function = clean_symbol(symbol);
  }
  return frame;
}

}  // namespace

std::vector<Frame> panic_frames(std::string_view file, std::uint32_t line, std::string_view trace) {
  std::vector<Frame> frames;
  // The place of the failure comes from the arguments, so the report has it even when the trace is
  // empty. A line above kMaxLine is left out, not clipped.
  frames.push_back(Frame{std::nullopt, std::nullopt, clean_symbol(base_name(file)),
                         line <= kMaxLine ? std::optional<std::uint32_t>(line) : std::nullopt});
  // Tells whether the latest symbol line gave a frame. Without it, the "at" line of a dropped
  // symbol would be attached to the last frame that was kept.
  bool taken = false;
  bool any_from_trace = false;
  while (!trace.empty()) {
    const auto nl = trace.find('\n');
    const std::string_view raw = trace.substr(0, nl);
    // A last line without a line feed leaves an empty view, which ends the loop.
    trace = nl == std::string_view::npos ? std::string_view{} : trace.substr(nl + 1);
    const std::string_view text = trim(raw);
    if (text.starts_with("at ")) {
      // The first location wins when several "at" lines follow one symbol.
      if (taken && any_from_trace && !frames.back().file)
        attach_location(frames.back(), text.substr(3));
      continue;
    }
    // "12: app::run" splits into "12" and "app::run". Lines that do not begin with a number are
    // passed over and leave the state as it is.
    const auto sep = text.find(": ");
    if (sep == std::string_view::npos || !all_digits(text.substr(0, sep))) continue;
    auto frame = symbol_frame(text.substr(sep + 2));
    taken = frame.has_value();
    if (frame) {
      frames.push_back(std::move(*frame));
      any_from_trace = true;
    }
  }
  // Done before the limit, so that frames without content do not take up places in it. The resize
  // then keeps the front of the list, where the innermost calls are.
  std::erase_if(frames, [](const Frame& f) { return f.empty(); });
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  return frames;
}

namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of an operator's name at `s` ("operator()", "operator<<", ...),
// or 0 when `s` does not start one.
std::size_t operator_token(std::string_view s) {
  constexpr std::string_view kWord = "operator";
  // The character after the word must not continue an identifier, so a function called "operators"
  // is not taken for an operator.
  if (!s.starts_with(kWord) || (s.size() > kWord.size() && identifier_char(s[kWord.size()])))
    return 0;
  const std::string_view rest = s.substr(kWord.size());
  // Taken whole, because symbol_path would otherwise read these brackets as an argument list or as
  // nesting.
  if (rest.starts_with("()") || rest.starts_with("[]")) return kWord.size() + 2;
  std::size_t n = 0;
  while (n < rest.size() &&
         std::string_view("<>=!+-*/%^&|~,").find(rest[n]) != std::string_view::npos)
    ++n;
  // "operator<<" gives 8 + 2 = 10.
  return kWord.size() + n;
}

}  // namespace

// One pass that tracks bracket depth and splits at "::" only outside brackets. "void
// app::Box<int>::put(int) const" loses "void" at the first space, collects "app", "Box<int>" and
// "put", and ignores all that follows the opening parenthesis, giving "app::Box<int>::put".
std::string symbol_path(std::string_view s) {
  std::vector<std::string> segments;
  std::string current;
  int depth = 0;
  bool after_params = false;  // in the argument list of this segment, or past it
  for (std::size_t i = 0; i < s.size();) {
    if (depth == 0 && s.substr(i).starts_with("::")) {
      segments.push_back(std::move(current));
      current.clear();
      after_params = false;
      i += 2;
      continue;
    }
    const bool name_start = i == 0 || !identifier_char(s[i - 1]);
    // An operator's name is consumed in one step, so the "<" of "operator<<" does not raise the
    // depth and hide every later "::".
    if (const std::size_t op = name_start ? operator_token(s.substr(i)) : 0; op > 0) {
      if (!after_params) current.append(s.substr(i, op));
      i += op;
      continue;
    }
    const char c = s[i++];
    // A parenthesis at the start of a segment is no argument list but a name such as "(anonymous
    // namespace)". It is collected like other text and removed with its segment after the loop.
    if (depth == 0 && c == '(' && !current.empty()) after_params = true;
    if (depth == 0 && c == ' ' && !after_params) {
      // A return type before the name: what came so far was not the name.
      segments.clear();
      current.clear();
      continue;
    }
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) --depth;
    if (!after_params) current.push_back(c);
  }
  // No "::" follows the last segment, so it is added here.
  segments.push_back(std::move(current));
  std::erase_if(segments,
                [](const std::string& seg) { return seg.empty() || seg.starts_with('('); });
  // A lambda's body is named by the function it is written in.
  if (segments.size() >= 2 && (segments.back() == "operator()" || segments.back() == "_FUN") &&
      closure_segment(segments[segments.size() - 2]))
    segments.pop_back();
  while (segments.size() >= 2 && closure_segment(segments.back())) segments.pop_back();
  std::string out;
  for (const auto& seg : segments) {
    if (!out.empty()) out += "::";
    out += seg;
  }
  return out;
}

namespace crash_hook {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  // The demangler returns memory from malloc, hence free as the deleter. A name it cannot demangle
  // is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string capture_trace() {
  void* pcs[128];
  // At most 128 addresses are stored; on a deeper stack the outermost calls are missing.
  const int count = ::backtrace(pcs, 128);
  const OwnModules dwfl = own_modules();

  std::string text;
  for (int i = 0; i < count; ++i) {
    // A return address points after the call: look up the call itself.
    const auto pc = reinterpret_cast<std::uintptr_t>(pcs[i]);
    const Dwarf_Addr at = i == 0 ? pc : pc - 1;
    Dwfl_Module* module = dwfl ? dwfl_addrmodule(dwfl.get(), at) : nullptr;
    const char* name = module ? dwfl_module_addrname(module, at) : nullptr;
    std::string symbol = name ? symbol_path(demangled(name)) : std::string();
    // An address without a symbol still gets its numbered line. symbol_frame drops "<unknown>",
    // and the "at" line after it is then ignored too.
    text += std::to_string(i) + ": " + (symbol.empty() ? "<unknown>" : symbol) + "\n";
    Dwfl_Line* line = module ? dwfl_module_getsrc(module, at) : nullptr;
    int lineno = 0, column = 0;
    const char* file =
        line ? dwfl_lineinfo(line, nullptr, &lineno, &column, nullptr, nullptr) : nullptr;
    if (file && lineno > 0) {
      text += "      at " + std::string(file) + ":" + std::to_string(lineno);
      if (column > 0) text += ":" + std::to_string(column);
      text += "\n";
    }
  }
  return text;
}

namespace {

// What the hook keeps for the life of the process; written once by install
// before any other thread of the program runs.
struct HookState {
  fs::path folder;
  platform::CrashHook previous = nullptr;
};

// Built on first use. install makes that first call, so the object exists before the hook can need
// it.
HookState& state() {
  static HookState s;
  return s;
}

void on_broken_contract(const std::source_location& where) {
  const std::string trace = capture_trace();
  const std::uint64_t time = now_secs();
  auto frames = panic_frames(where.file_name(), where.line(), trace);
  (void)write_crash_report(state().folder,
                           make_report("panic", std::nullopt, time, std::move(frames)));
  // Called last, so the report has already been attempted whatever the earlier hook does.
  if (state().previous) state().previous(where);
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  // Empty when std::terminate was called with no exception in flight; the default text then stays.
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing gives access to the exception by type. The catch-all below keeps it from
      // leaving this handler.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  platform::fatal(what);
}

}  // namespace

}  // namespace crash_hook

void install(const fs::path& data_folder) {
  // Set before the hook is registered, since the hook reads the folder as soon as it runs.
  crash_hook::state().folder = data_folder;
  const platform::CrashHook previous = platform::set_crash_hook(crash_hook::on_broken_contract);
  // On a second call the hook returned is our own. Storing it would make on_broken_contract call
  // itself without end.
  if (previous != crash_hook::on_broken_contract) crash_hook::state().previous = previous;
  std::set_terminate(crash_hook::on_terminate);
  install_fatal_signal_handlers(data_folder);
}

}  // namespace palvorin::guards
