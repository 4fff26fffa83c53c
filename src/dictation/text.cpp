#include "dictation/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace palvorin::dictation {

namespace {

// Appends the full lower-case mapping of one code point.
void append_lower(std::string& out, UChar32 cp) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
  char buf[32];
  int32_t blen = 0;
  if (U_FAILURE(err)) {
    U8_APPEND_UNSAFE(buf, blen, cp);
  } else {
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U16_NEXT_UNSAFE(dst, i, c);
      if (c == 0xDF) {  // capital sharp s lowers to ß, which folds further
        buf[blen++] = 's';
        buf[blen++] = 's';
      } else {
        U8_APPEND_UNSAFE(buf, blen, c);
      }
    }
  }
  out.append(buf, static_cast<std::size_t>(blen));
}

}  // namespace

std::string fold_word(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U8_NEXT_OR_FFFD(s, i, len, cp);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0xDF) {  // ß
      out.append("ss");
    } else {
      append_lower(out, cp);
    }
  }
  return out;
}

}  // namespace palvorin::dictation
