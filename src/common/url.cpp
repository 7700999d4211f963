/*
 * Turns URL text into the parts of a Url and builds text back from those parts. Url::parse first
 * cleans the input with preprocess. UrlParser::run then reads it one byte at a time through a
 * state machine that fills url_, and hands host text to parse_host. parse_host picks IPv6, an
 * opaque host, or domain_to_ascii (ICU UTS #46) followed by IPv4 detection. Percent-encoding works
 * byte by byte against a predicate chosen for each component. The getters rebuild text only from
 * the stored fields, and the ICU handle is created once and then shared by every call.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <memory>

#include "common/text.hpp"

namespace agent {
namespace {

// Returned by the at() helpers past the end of the input. Being negative, it never equals a byte
// value 0–255, so each state can test for the end explicitly.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first; any other character falls into the upper-case branch and gives a
// meaningless value.
int hex_val(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ASCII only: adding 32 maps 'A' (65) to 'a' (97); bytes outside A–Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, as tests on one byte of UTF-8.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets nest: fragment and query widen the C0 set, path widens query, and userinfo widens path,
// so a wider set encodes everything a narrower one does.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

using EncodeSet = bool (*)(unsigned char);

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. For byte 0xE9, c >> 4
// is 14 and c & 15 is 9, which gives "%E9" in upper-case hex.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static const char* hex = "0123456789ABCDEF";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (set(c)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// A '%' is decoded only when two hex digits follow it; otherwise it is kept literally. So "a%2Fb"
// gives "a/b", while "%zz" and a trailing "%4" stay as they are.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// nullopt for file and for non-special schemes. Used both to drop an explicit default port while
// parsing and to fill in port_or_default.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// These bytes are rejected in opaque hosts. The domain check below also rejects all C0 controls,
// '%' and DEL.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// Accepts '|' as well as ':' after the letter; the normalized form accepts only ':'.
// starts_with_windows_drive_letter also needs the two characters to end the input or be followed
// by a delimiter, so "c:x" does not count.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dot segments are matched case-insensitively, with percent-encoded dots too, so "%2E%2e" counts
// as "..".
bool is_single_dot(std::string_view s) { return s == "." || ascii_ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_ieq(s, ".%2e") || ascii_ieq(s, "%2e.") ||
         ascii_ieq(s, "%2e%2e");
}

// ---- IPv4 ----------------------------------------------------------------

// The IPv4 number parser; values above 2^32 are clamped (they fail anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" or "0X" prefix selects hex, and any other leading '0' on a longer part selects octal. A
  // lone "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" is read as the number 0.
  if (input.empty()) return 0;
  uint64_t v = 0;
  for (char c : input) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_val(c);
    } else if (radix == 10) {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The clamp at 2^40 keeps v * 16 from overflowing uint64_t on long inputs. The clamped value
    // is still above every limit that parse_ipv4 accepts.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

// Always returns at least one part, and keeps empty parts: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// One trailing empty label is ignored, so "1.2.3.4." tests "4"; a lone empty input gives false.
// The last label counts when it is all digits, or when it parses as a hex or octal number such as
// "0x1F".
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last may take 5 - n bytes: n = 1 allows 2^32, and n = 4 allows 256.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Fills eight 16-bit pieces. compress records the piece index just after a "::". A leading colon
  // must be the start of a "::".
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // Each group consumes one following colon, so a colon seen here is the second half of a "::".
    // A second "::" fails.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // Reads at most four hex digits. A fifth digit is left unread and then fails as an unexpected
    // character.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<uint32_t>(hex_val(at(p)));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail rewinds over the digits read as hex. It needs room for two pieces
    // (piece ≤ 6), and takes four decimal octets of at most 255 each, with no leading zeros,
    // packing two octets into each piece.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          uint32_t n = static_cast<uint32_t>(at(p) - '0');
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the very end, as in "1:", is rejected.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after the "::" to the end of the array. For "1::2", piece ends at 3
  // and compress is 2, so swaps is 1; address[7] is swapped with address[2], which gives
  // [1,0,0,0,0,0,0,2].
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // At index 0 no colon precedes the run, so "::" is written. Elsewhere the previous piece
      // already wrote one colon. [1,0,0,0,0,0,0,2] becomes "[1::2]", and all zeros become "[::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[5];
    int n = 0;
    bool started = false;
    // Prints lower-case hex without leading zeros: 0x0db8 gives "db8", and 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 15;
      if (d || started || shift == 0) {
        buf[n++] = hex[d];
        started = true;
      }
    }
    out.append(buf, static_cast<size_t>(n));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- hosts ---------------------------------------------------------------

const UIDNA* uts46() {
  // The handle is opened once by a function-local static and never closed. If opening fails,
  // nullptr is cached and every domain_to_ascii call returns nullopt.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// Forbidden bytes are rejected. '%' is allowed, and controls and non-ASCII bytes are
// percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  percent_encode_append(out, input, in_c0_control_set);
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;
  std::string domain = to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  // The first try uses a buffer of twice the input length plus 64 bytes. On
  // U_BUFFER_OVERFLOW_ERROR, n holds the length needed, and the call is repeated with exactly that
  // size after resetting status and info.
  std::string out(domain.size() * 2 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // ICU always reports hyphen placement and DNS lengths; the URL Standard
  // asks for neither check (CheckHyphens and VerifyDnsLength are false).
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Any ICU error outside the ignored hyphen and length checks rejects the domain, as does an
  // empty result below.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// ---- the basic URL parser --------------------------------------------------

class UrlParser {
 public:
  // base_ is not owned and must outlive run(). run() mutates url_ and moves it out, so it is
  // called once for each parser.
  UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Position in_.size() reads kEof, so the input's end is handled as one more step of the machine.
  int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  bool special() const { return is_special_scheme(url_.scheme_); }
  // In a file URL, ".." cannot remove a lone normalized drive letter such as "C:" from the path.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
  Error fail(const char* why) const { return make_error(std::string("invalid URL: ") + why); }

  std::string in_;
  const Url* base_;
  Url url_;
};

// Walks positions 0 through in_.size(), where the last position reads kEof. Setting advance to
// false makes the new state read the same byte again. buffer collects the text of the component
// being read.
Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  // inside_brackets keeps a ':' inside an IPv6 literal from starting a port. password_token_seen
  // marks the first ':' of the userinfo.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  size_t p = 0;
  while (true) {
    const int c = at(p);
    bool advance = true;  // false: process the same position again
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          advance = false;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url_.scheme_ = buffer;
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          // No ':' ended the scheme (this includes reaching the end), so parsing restarts at
          // position 0 as a relative reference; "foo/bar" needs a base.
          buffer.clear();
          state = State::NoScheme;
          p = 0;
          advance = false;
        }
        break;

      case State::NoScheme:
        // An opaque base allows only a fragment-only reference, which copies everything but the
        // fragment.
        if (!base_ || (base_->opaque_path_ && c != '#')) return fail("relative URL without a base");
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          advance = false;
        } else {
          state = State::File;
          advance = false;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          advance = false;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          advance = false;
        }
        break;

      // Copies the scheme from the base. For '?' the base path is kept and the query is replaced,
      // and for '#' the query is kept too. At the end only the fragment is left unset. Any other
      // byte drops the last base segment first: base path "/a/b" with input "c" gives "/a/c".
      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            advance = false;
          }
        }
        break;

      // "//" goes to the authority. A single '/' keeps the base's credentials, host and port, but
      // the path starts from root because url_.path_ is still empty.
      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state = State::Path;
          advance = false;
        }
        break;

      // Consumes "//" when present, but also accepts fewer slashes; the next state skips any run
      // of '/' and '\\'.
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          advance = false;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          advance = false;
        }
        break;

      // On each '@', buffer holds userinfo: the first ':' splits username from password. A later
      // '@' means the earlier one belonged to the credentials, so "a@b@c" gives username "a%40b"
      // and host "c".
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url_.password_ : url_.username_,
                                  std::string_view(&ch, 1), in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          // Rewinds over the buffered text so that Host rereads it. That text is what follows the
          // last '@', or the whole authority when there was no '@'.
          p -= buffer.size();
          buffer.clear();
          state = State::Host;
          advance = false;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special());
          if (!host) return fail("invalid host");
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          advance = false;
          if (special() && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special());
          if (!host) return fail("invalid host");
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return fail("port out of range");
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          advance = false;
        } else {
          return fail("invalid port");
        }
        break;

      // Host starts as the empty string. With a file base and no leading slash, the base's host,
      // path and query are inherited. Input that starts with a drive letter discards the base
      // path.
      case State::File:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            advance = false;
          }
        } else {
          state = State::Path;
          advance = false;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          // For "file:/x" with a file base, the base host is kept. The base's drive letter is also
          // kept as the first segment unless the input brings its own.
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p)) &&
                !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          advance = false;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          advance = false;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return fail("invalid host");
            if (*host == "localhost") host = std::string();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // For special schemes, one leading '/' or '\\' is consumed, and anything else is reread by
        // Path. For non-special schemes, an empty path is left at the end.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') advance = false;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') advance = false;
        }
        break;

      case State::Path:
        // At the end of a segment, ".." pops one segment and "." is dropped. When no slash
        // follows, both push an empty segment, so "/a/.." serialises as "/" and "a/." keeps a
        // trailing slash. Because '%' is not encoded, "%2e" is still recognised here.
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file URL is normalised: "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          char ch = static_cast<char>(c);
          percent_encode_append(buffer, std::string_view(&ch, 1), in_path_set);
        }
        break;

      case State::OpaquePath:
        // Only controls and non-ASCII bytes are encoded in the single opaque segment.
        if (c == '?' || c == '#') {
          // Spaces before a query or fragment are dropped, as they would be
          // at the end of the input.
          std::string& path = url_.path_[0];
          while (!path.empty() && path.back() == ' ') path.pop_back();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          percent_encode_append(url_.path_[0], std::string_view(&ch, 1), in_c0_control_set);
        }
        break;

      case State::Query:
        // Raw bytes are collected and encoded all at once on '#' or at the end. Special schemes
        // also encode '\''.
        if (c == '#' || c == kEof) {
          percent_encode_append(*url_.query_, buffer,
                                special() ? in_special_query_set : in_query_set);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        // Each byte is encoded up to the end, so a later '#' stays inside the fragment.
        if (c != kEof) {
          char ch = static_cast<char>(c);
          percent_encode_append(*url_.fragment_, std::string_view(&ch, 1), in_fragment_set);
        }
        break;
    }
    // The loop ends only after a state has consumed kEof. A state that sets advance to false at
    // the end lets its successor see kEof too.
    if (advance) {
      if (c == kEof) break;
      ++p;
    }
  }
  return std::move(url_);
}

// Input clean-up before parsing: invalid UTF-8 becomes U+FFFD, leading and
// trailing C0 controls and spaces go, and tabs and line breaks anywhere go.
static std::string preprocess(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  // Tabs, CR and LF are removed everywhere, even inside a scheme or host, so "ht\ntp" reads as
  // "http".
  for (size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  UrlParser parser(preprocess(input), base);
  return parser.run();
}

// The base text is parsed without a base, and its error is returned unchanged. b lives until the
// inner parse returns, so the base pointer stays valid.
Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = parse(base, nullptr);
  if (!b) return b.error();
  return parse(input, &b.value());
}

// nullopt when no port is stored and the scheme has no default, as for file or non-special
// schemes.
std::optional<uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

// An opaque path returns its single segment. Otherwise each segment is prefixed with '/', so [""]
// gives "/" and an empty path gives "".
std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

// ":port" appears only when a non-default port is stored; with no host the result is "".
std::string Url::host() const {
  if (!host_) return "";
  std::string out = *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// An empty query gives "" here, while href still writes "?" for it.
std::string Url::search() const {
  if (!query_ || query_->empty()) return "";
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return "";
  return "#" + *fragment_;
}

// Credentials are written when either part is non-empty. With no host, "/." is inserted when the
// path has more than one segment and the first is empty, so a pathname starting "//" is not read
// back as an authority.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// A blob URL takes the origin of the URL in its path, when that URL is http or https. Other
// special schemes except file give scheme, "://" and host(), including any non-default port.
// Everything else gives "null".
std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname(), nullptr);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

}  // namespace agent
