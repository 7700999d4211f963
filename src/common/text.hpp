// UTF-8 text helpers with Unicode meaning: white space, lower-casing, counting
// and cutting by Unicode scalar values, general categories, validity.
// Every function takes and returns UTF-8; positions are byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// Decodes the scalar value at `pos` and advances `pos` past it. On an invalid
// sequence returns U+FFFD and advances past its maximal invalid subpart.
char32_t utf8_next(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of `c` (surrogates and values above U+10FFFF
// append U+FFFD).
void utf8_append(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);
// The text with every maximal invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing (context-free, final sigma included, no locale):
// "İ" becomes "i̇", "ΣΑΣ" becomes "σας".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// ASCII letters only.
std::string ascii_lower(std::string_view text);
// Equal when only ASCII letter case differs.
bool ascii_ieq(std::string_view a, std::string_view b);

// Every occurrence of `from` replaced by `to`, left to right, without
// rescanning what was put in; an empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Number of Unicode scalar values (an invalid byte counts as one).
size_t char_count(std::string_view text);
// The longest prefix of at most `max_chars` scalar values.
std::string_view cut_chars(std::string_view text, size_t max_chars);
// The largest character boundary at or below `index` (clamped to the size).
size_t floor_char_boundary(std::string_view text, size_t index);
bool is_char_boundary(std::string_view text, size_t index);

// General-category tests.
bool is_control(char32_t c);        // Cc
bool is_alphabetic(char32_t c);     // Alphabetic property
bool is_numeric(char32_t c);        // Nd, Nl, No
bool is_alphanumeric(char32_t c);   // Alphabetic or numeric
// Two-letter category name ("Lu", "Nd", "Cc", ...).
std::string general_category(char32_t c);

// A decimal float as Python's float() reads it, after the caller trimmed
// it: a sign, then digits with an optional point and exponent, or
// inf/infinity/nan in any letter case. None for anything else.
std::optional<double> parse_float_text(std::string_view text);
// Text from a page or the model made safe for the terminal: every control
// character (C0, DEL, C1) becomes a blank; invalid UTF-8 is replaced.
std::string terminal_text(std::string_view text);

}  // namespace agent
