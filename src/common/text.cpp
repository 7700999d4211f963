/*
 * Implements the UTF-8 helpers declared in text.hpp. A strict decoder and encoder sit at the
 * bottom, and the validity checks, trimming, counting, cutting and terminal cleaning are built on
 * utf8_next. Unicode properties and full case mapping come from ICU, which works on UTF-16, so
 * map_case converts the text there and back through to_utf16 and from_utf16. Float parsing checks
 * the grammar itself and leaves the rounding to strtod in the C locale.
 */
#include "common/text.hpp"

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace agent {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Converts UTF-8 to UTF-16 for ICU (invalid sequences become U+FFFD).
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8_next(text, pos);
    // A scalar above the BMP becomes a surrogate pair: U+1F600 gives 0xF600 after the subtraction,
    // so the high unit is 0xD800+0x3D=0xD83D and the low unit is 0xDC00+0x200=0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate followed by a low one is combined; an unpaired unit reaches
    // utf8_append, which writes U+FFFD for it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    utf8_append(out, c);
  }
  return out;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  // ASCII fast path: no ICU needed when nothing is above 0x7F.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    // The function pointer tells the direction; any fn other than u_strToLower upper-cases on this
    // path.
    bool lower = fn == &u_strToLower;
    for (char& c : out) {
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  std::u16string src = to_utf16(text);
  // Sixteen spare units cover most growth (lower-casing "İ" takes two units). If ICU still reports
  // overflow, it returns the length it needs, and the second attempt uses exactly that length.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                   "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    // On any ICU failure, or after both attempts, the text comes back unchanged rather than partly
    // mapped.
    if (U_FAILURE(status)) return std::string(text);
    dst.resize(static_cast<size_t>(n));
    return from_utf16(dst);
  }
  return std::string(text);
}

}  // namespace

// Reads text[pos] without a check, so pos must be below text.size().
char32_t utf8_next(std::string_view text, size_t& pos) {
  const size_t n = text.size();
  unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  char32_t cp;
  // E0 needs A0..BF and F0 needs 90..BF, which rejects overlong forms; ED stops at 9F, which
  // rejects surrogates; F4 stops at 8F, which keeps the value at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and a stray continuation byte each count as one invalid byte.
    ++pos;
    return kReplacement;
  }
  size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    // Text that ends mid-sequence gives one U+FFFD for the lead byte and the continuation bytes
    // seen so far.
    if (i >= n) {
      pos = i;
      return kReplacement;
    }
    unsigned char b = static_cast<unsigned char>(text[i]);
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // For E2 82 41, E2 wants two continuation bytes: 82 passes and 41 fails, so one U+FFFD stands
    // for E2 82 and decoding resumes at 41.
    if (b < l || b > h) {
      pos = i;  // the maximal subpart ends before this byte
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

void utf8_append(std::string& out, char32_t c) {
  // Replacing out-of-range values first means any char32_t input appends well-formed UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    // utf8_next also returns U+FFFD for a correctly encoded U+FFFD, so the consumed bytes tell a
    // real one from an invalid sequence.
    if (c == kReplacement && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out.push_back(text[pos++]);
      continue;
    }
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    // Valid sequences are copied byte for byte; each maximal invalid subpart becomes one U+FFFD.
    if (c == kReplacement) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  // ASCII white space is the space plus tab through carriage return (0x09..0x0D); everything else
  // asks ICU.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_unicode_whitespace(utf8_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    // Steps back over at most three continuation bytes to the probable lead byte of the last
    // character.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t p = start;
    char32_t c = utf8_next(text, p);
    // Stops when the decode does not end exactly at `end` (an invalid tail) or when the character
    // is not white space, so invalid bytes are never trimmed.
    if (p != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) { return map_case(text, &u_strToLower); }
std::string to_upper(std::string_view text) { return map_case(text, &u_strToUpper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same offset forever, so this case returns early.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t at = 0;
  // Searching resumes after the replaced occurrence: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size())
    out.append(text.substr(at, hit - at)).append(to);
  out.append(text.substr(at));
  return out;
}

size_t char_count(std::string_view text) {
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    // An invalid sequence counts once per maximal invalid subpart, as utf8_next skips it, so a
    // lone "E2 82" counts as one.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_next(text, pos);
    }
    ++count;
  }
  return count;
}

std::string_view cut_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0, count = 0;
  // Stops only after whole scalar values, so a valid multibyte character is never split; a
  // max_chars of 0 gives the empty prefix.
  while (pos < text.size() && count < max_chars) {
    utf8_next(text, pos);
    ++count;
  }
  return text.substr(0, pos);
}

bool is_char_boundary(std::string_view text, size_t index) {
  // Offsets 0 and text.size() are boundaries and anything beyond the size is not; inside the text,
  // a boundary is any byte that is not 10xxxxxx.
  if (index == 0 || index >= text.size()) return index <= text.size();
  return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

size_t floor_char_boundary(std::string_view text, size_t index) {
  // An index at or past the end clamps to the size; otherwise the loop walks back over
  // continuation bytes.
  if (index >= text.size()) return text.size();
  while (index > 0 && !is_char_boundary(text, index)) --index;
  return index;
}

bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string general_category(char32_t c) {
  // Indexed by the ICU category value, whose order the array follows; a value outside the array
  // reads as unassigned ("Cn").
  static const char* const names[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  int8_t t = u_charType(static_cast<UChar32>(c));
  if (t < 0 || t >= static_cast<int8_t>(sizeof names / sizeof names[0])) return "Cn";
  return names[t];
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> parse_float_text(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  bool negative = !s.empty() && s[0] == '-';
  // inf, infinity and nan are matched after the sign; "-nan" gives a NaN with the sign bit set.
  if (ascii_ieq(body, "inf") || ascii_ieq(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (ascii_ieq(body, "nan")) return negative ? -std::nan("") : std::nan("");
  // digits counts both sides of the point, so ".5" and "5." are accepted and a lone "." is not.
  size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, white space included, rejects the whole text.
  if (i != s.size()) return std::nullopt;
  // The grammar is checked above; strtod in the C locale does the rounding
  // (and gives the infinities and zeros of out-of-range exponents).
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a NUL-terminated string, which a string_view does not give. The C locale keeps
  // '.' as the decimal point whatever the process locale is, and the static is created once.
  std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8_next(text, pos);
    // C0 (tab and line feed included), DEL and C1 become a blank; invalid bytes have already come
    // back from utf8_next as U+FFFD.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) c = U' ';
    utf8_append(out, c);
  }
  return out;
}

}  // namespace agent
