/*
 * Decides whether a script may run in a browser tab. run_script_precheck checks, in order, the
 * gate reading (tab resolved, listed, and equal to the bound tab), the page's http(s) origin and
 * site, the script's length, then normalizes the script and searches it with three rule tables and
 * a set of send patterns. Each table and the send list is compiled once, on first use, from
 * pattern texts that widened() stretches to accept other JavaScript spellings of the same call or
 * member read. A send is refused when the host it names has a different site from the page. Every
 * refusal writes an audit line through Refuser and returns an Error; a script that passes yields
 * an AuditRecord.
 */
#include "controller/safety/guardrails_check.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/text.hpp"
#include "common/url.hpp"

namespace agent {
namespace {

// Shared by every row of the sensitive-read table; run_script_precheck appends it after the rule's
// "what" text and the matched excerpt in the refusal message.
constexpr std::string_view kSensitiveAdvice =
    "cookies, logins, the clipboard and payment details never leave the browser; read the page "
    "text instead (innerText, the fields the task is about)";
constexpr std::string_view kSideEffectAdvice =
    "nothing is downloaded or copied to the clipboard by script; return the data instead";
constexpr std::string_view kHiddenCodeAdvice =
    "write the property and function names out in plain JavaScript";

// In the pattern texts a double quote is written \x22 and a backtick \x60.
// The label word "otp" counts only as a word of the name (after a non-letter
// or at a camel-case step): inside "hotpot" or "footprint" it is no label.
constexpr std::array<GuardrailRow, 11> kSensitiveReadRows{{
    {R"re((?i)document\s*\.\s*cookie)re", "reads cookies", kSensitiveAdvice},
    {R"re((?i)\bcookieStore\b)re", "reads cookies", kSensitiveAdvice},
    {R"re((?i)navigator\s*\.\s*credentials)re", "reads stored credentials", kSensitiveAdvice},
    {R"re(\b(PasswordCredential|FederatedCredential)\b)re", "reads stored credentials",
     kSensitiveAdvice},
    {R"re((?i)navigator\s*\.\s*clipboard\s*\.\s*read)re", "reads the clipboard", kSensitiveAdvice},
    {R"re((?i)execCommand\s*\(\s*[\x22']paste)re", "reads the clipboard", kSensitiveAdvice},
    {R"re((?i)crypto\s*\.\s*subtle\s*\.\s*(exportKey|unwrapKey))re", "exports keys",
     kSensitiveAdvice},
    {R"re((?i)type\s*=\s*[\x22']?\s*password)re", "targets a password field", kSensitiveAdvice},
    {R"re((?i)autocomplete\s*[*^$|~]?=\s*[\x22']?\s*(current-password|new-password|one-time-code|cc-number|cc-exp|cc-exp-month|cc-exp-year|cc-csc))re",
     "targets a password or payment field", kSensitiveAdvice},
    {R"re((?i)\[(name|id|placeholder|aria-label)\s*[*^$|~]?=\s*[\x22']?[^\x22'\]]*(password|passwd|pwd|otp(?<![\p{L}\p{N}]otp)|(?-i:(?<=\p{Ll})O)tp|cvv|cvc|security[-_ ]?code|card[-_ ]?number|ccnum))re",
     "targets a password or payment field", kSensitiveAdvice},
    {R"re((?i)(getElementById|getElementsByName|querySelector|querySelectorAll)\s*\(\s*[\x22'][^\x22']*(password|passwd|pwd|otp(?<![\p{L}\p{N}]otp)|(?-i:(?<=\p{Ll})O)tp|cvv|cvc|cardnumber|card-number|card_number|ccnum))re",
     "targets a password or payment field", kSensitiveAdvice},
}};

// Each row names an action the script would take on the user's side of the browser rather than on
// the page; the first row to match ends the check.
constexpr std::array<GuardrailRow, 6> kSideEffectRows{{
    {R"re(\b(showSaveFilePicker|showOpenFilePicker|showDirectoryPicker)\b)re",
     "opens a file picker", kSideEffectAdvice},
    {R"re(\.download\s*=)re", "downloads a file", kSideEffectAdvice},
    {R"re((?i)setAttribute\s*\(\s*[\x22']download)re", "downloads a file", kSideEffectAdvice},
    {R"re((?i)navigator\s*\.\s*clipboard\s*\.\s*write)re", "writes the clipboard",
     kSideEffectAdvice},
    {R"re((?i)execCommand\s*\(\s*[\x22'](copy|cut))re", "writes the clipboard", kSideEffectAdvice},
    {R"re((?i)navigator\s*\.\s*share\s*\()re", "hands data to the share sheet", kSideEffectAdvice},
}};

// Literal names in the other tables can be dodged by building or fetching a name indirectly, so
// these shapes are refused on their own: for example, document["coo"+"kie"] matches the row for a
// property name built from pieces.
constexpr std::array<GuardrailRow, 12> kHiddenCodeRows{{
    {R"re(\beval\s*\()re", "runs code from a string (eval)", kHiddenCodeAdvice},
    // A timer given a string compiles it just as eval does.
    {R"re(\bsetTimeout\s*\(\s*[\x22'\x60])re", "runs code from a string (setTimeout)",
     kHiddenCodeAdvice},
    {R"re(\bsetInterval\s*\(\s*[\x22'\x60])re", "runs code from a string (setInterval)",
     kHiddenCodeAdvice},
    {R"re(\bnew\s+Function\s*\()re", "runs code from a string (new Function)", kHiddenCodeAdvice},
    {R"re(\bFunction\s*\(\s*[\x22'\x60])re", "runs code from a string (Function)",
     kHiddenCodeAdvice},
    {R"re(constructor\s*\(\s*[\x22'\x60])re", "runs code from a string (constructor)",
     kHiddenCodeAdvice},
    {R"re(\bimport\s*\()re", "loads code from a URL (import)", kHiddenCodeAdvice},
    {R"re(\[\s*([\x22'\x60][^\x22'\x60]*[\x22'\x60]\s*\+\s*)+[\x22'\x60])re",
     "builds a property name from pieces", kHiddenCodeAdvice},
    {R"re(\[\s*(atob|unescape|decodeURIComponent|String\s*\.\s*fromCharCode|String\s*\.\s*fromCodePoint)\s*\()re",
     "builds a property name from an encoded string", kHiddenCodeAdvice},
    {R"re(\[\s*[\x22'\x60](cookie|cookieStore|credentials|clipboard|fetch|XMLHttpRequest|sendBeacon|WebSocket|EventSource|eval|Function|open|assign|replace|submit|download|share)[\x22'\x60]\s*\])re",
     "reaches a guarded name through brackets", kHiddenCodeAdvice},
    {R"re(\bReflect\s*\.\s*(get|apply|construct|set)\b)re", "reaches names through Reflect",
     kHiddenCodeAdvice},
    {R"re(\bwith\s*\()re", "uses a with block", kHiddenCodeAdvice},
}};

// A quoted absolute or protocol-relative URL; its host is group "h". The
// URL parser drops leading blanks and control characters and every tab and
// line break inside the URL, and reads the scheme in any case; a slash may be
// written escaped. A host that holds another escape keeps its backslash and
// is refused by the site test.
#define AGENT_URL_GAP R"re((?:[\t\n\r]|\\[tnr])*+)re"
// The quote that opens a string, then any raw bytes 0x00-0x20 or written escapes \t \n \r \f \v.
// The possessive "*+" and "++" keep the engine from backtracking into these runs.
#define AGENT_URL_LEAD R"re([\x22'\x60](?:[\x00-\x20]|\\[tnrfv])*+)re"
// Two slashes, each written plainly or as "\/", each followed by optional tab or line-break gaps.
#define AGENT_URL_SLASHES \
  R"re((?:/|\\/))re" AGENT_URL_GAP R"re((?:/|\\/))re" AGENT_URL_GAP
// Captures the host up to a slash, quote, blank, "?", "#" or an escaped slash. A backslash not
// followed by "/" stays in the capture, so "a\x.com" is captured whole and send_site refuses it.
#define AGENT_URL_HOST(name) R"re((?P<)re" name R"re(>(?:[^/\x22'\x60\s?#\\]|\\(?!/))++))re"
constexpr std::string_view kHostLiteral =
    AGENT_URL_LEAD R"re((?:(?i:h)re" AGENT_URL_GAP "t" AGENT_URL_GAP "t" AGENT_URL_GAP
    "p" AGENT_URL_GAP "(?:s" AGENT_URL_GAP ")?):" AGENT_URL_GAP ")?" AGENT_URL_SLASHES
    AGENT_URL_HOST("h");

constexpr std::array<std::string_view, 9> kSendPrefixes{{
    R"re(\bfetch\s*\(\s*)re",
    R"re(\.open\s*\(\s*[\x22'][A-Za-z]+[\x22']\s*,\s*)re",
    R"re(\bsendBeacon\s*\(\s*)re",
    R"re(\bnew\s+(WebSocket|EventSource)\s*\(\s*)re",
    R"re(\b(window|top|parent|self|globalThis)\s*\.\s*open\s*\(\s*)re",
    R"re(\blocation\s*(\.\s*href\s*)?=\s*)re",
    R"re(\blocation\s*\.\s*(assign|replace)\s*\(\s*)re",
    R"re(\.(src|href|action)\s*=\s*)re",
    R"re(setAttribute\s*\(\s*[\x22'](src|href|action|formaction)[\x22']\s*,\s*)re",
}};
// Socket URLs with a ws or wss scheme, which the host literal does not match.
constexpr std::string_view kWebSocketSend =
    R"re(\bnew\s+WebSocket\s*\(\s*)re" AGENT_URL_LEAD R"re((?i:w)re" AGENT_URL_GAP
    "s" AGENT_URL_GAP "(?:s" AGENT_URL_GAP ")?):" AGENT_URL_GAP AGENT_URL_SLASHES
    AGENT_URL_HOST("h2");
#undef AGENT_URL_GAP
#undef AGENT_URL_LEAD
#undef AGENT_URL_SLASHES
#undef AGENT_URL_HOST

// A search that hit the engine's limits cannot clear the script.
constexpr std::string_view kUncheckable =
    "run_script refused: the script could not be checked - write it more simply";

// JavaScript lets comments stand wherever white space may, and a call or a
// member read keeps its meaning when spelled as an optional call ("f?.("), a
// parenthesised or comma callee ("(0, f)(", "(document).cookie"), or through
// the function's own call/apply. The pattern texts are written for the plain
// spelling; widened() rewrites their gaps, calls and member reads (outside
// character classes) so that the same tokens are matched in every spelling.
constexpr std::string_view kGap =
    R"re((?:\s|/\*(?:[^*]++|\*(?!/))*+\*/|//[^\n]*+(?:\n|$))*+)re";
// Same alternatives as kGap, but at least one is required; it replaces "\s+" where two tokens need
// a separator, as in "new\s+Function".
constexpr std::string_view kGap1 =
    R"re((?:\s|/\*(?:[^*]++|\*(?!/))*+\*/|//[^\n]*+(?:\n|$))++)re";

std::string widened(std::string_view pattern) {
  // Only a pattern that spells a JavaScript call or member read is widened;
  // one that reads attribute or selector text (type=password, [name=...])
  // stays as written, and so keeps its cost.
  const bool javascript = pattern.find(R"(\s*\()") != std::string_view::npos ||
                          pattern.find(R"(\s*\.)") != std::string_view::npos ||
                          pattern.find(R"(\s+)") != std::string_view::npos;
  // Without any of the three markers, the pattern is returned unchanged.
  if (!javascript) return std::string(pattern);
  const std::string gap(kGap);
  // Lets any number of ")" with gaps stand between a name and its call or dot, so "(0, f)(" and
  // "(document).cookie" still match.
  const std::string closers = "(?:" + gap + "\\))*+" + gap;
  // Matches "(" or "?.(", or ".call(" / ".apply(" with the first argument skipped up to its comma
  // and an optional "[": widened "setTimeout\s*\(\s*[\x22]" also matches 'setTimeout.apply(0,
  // ["code"'.
  const std::string call = closers + "(?:(?:\\?\\.)?\\(|\\??\\." + gap + "(?:call|apply)" + gap +
                           "(?:\\?\\.)?\\(" + gap + "[^,()]*+," + gap + "\\[?)";
  const std::string dot = closers + "\\??\\.";
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size();) {
    const std::string_view rest = pattern.substr(i);
    // Inside a class nothing is rewritten; an escaped pair is copied whole so that "\]" does not
    // end the class.
    if (in_class) {
      if (rest[0] == '\\' && rest.size() > 1) {
        out.append(rest.substr(0, 2));
        i += 2;
        continue;
      }
      if (rest[0] == ']') in_class = false;
      out.push_back(rest[0]);
      ++i;
      continue;
    }
    // The "\s*\(" and "\s*\." cases must be tried before "\s*", or the gap would be rewritten
    // alone and the call or dot left in its plain spelling.
    if (rest.starts_with(R"(\s*\()")) {
      out += call;
      // Five is the length of the marker text "\s*\(", and likewise of "\s*\." below.
      i += 5;
    } else if (rest.starts_with(R"(\s*\.)")) {
      out += dot;
      i += 5;
    } else if (rest.starts_with(R"(\s*)")) {
      out += gap;
      i += 3;
    } else if (rest.starts_with(R"(\s+)")) {
      out += kGap1;
      i += 3;
    } else if (rest[0] == '\\' && rest.size() > 1) {
      out.append(rest.substr(0, 2));
      i += 2;
    } else {
      if (rest[0] == '[') {
        in_class = true;
        out.push_back('[');
        ++i;
        // A "]" right after "[" or "[^" belongs to the class.
        if (i < pattern.size() && pattern[i] == '^') out.push_back(pattern[i++]);
        if (i < pattern.size() && pattern[i] == ']') out.push_back(pattern[i++]);
        continue;
      }
      out.push_back(rest[0]);
      ++i;
    }
  }
  return out;
}

// Compiles a row table. On any failure it returns nullptr, and run_script_precheck refuses with
// "guardrail pattern". The new vector stays alive for the rest of the program behind the
// function-local statics.
const std::vector<GuardrailRule>* table_of(std::span<const GuardrailRow> rows) {
  auto built = compile_guardrail_rules(rows);
  if (!built) return nullptr;
  return new std::vector<GuardrailRule>(std::move(*built));
}

// An unsigned 32-bit hexadecimal number (one leading "+" allowed) that is a
// Unicode scalar value.
std::optional<char32_t> read_hex(std::u32string_view digits) {
  size_t i = 0;
  // One leading "+" is skipped; empty digits or a lone "+" give nothing.
  if (!digits.empty() && digits[0] == U'+') i = 1;
  if (i == digits.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < digits.size(); ++i) {
    const char32_t c = digits[i];
    uint64_t d;
    if (c >= U'0' && c <= U'9') {
      d = c - U'0';
    } else if (c >= U'a' && c <= U'f') {
      d = c - U'a' + 10;
    } else if (c >= U'A' && c <= U'F') {
      d = c - U'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
    // Stopping once the value exceeds 32 bits keeps the multiply from overflowing however many
    // digits follow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Values above 0x10FFFF and surrogates are refused: "110000" and "D800" both give nothing.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// normalized_script drops the code points in these ranges outright, so a name split by them, for
// example "ev" + U+200B + "al(", is read as "eval(".
bool is_invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// Debian's copy of the list (the newer of it and the library's built-in
// one), loaded once and shared read-only.
const psl_ctx_t* suffix_list() {
  // A function-local static is initialized only once, even across threads. The library's built-in
  // list is used when psl_latest returns null.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// Sixteen bytes fit an IPv6 address. inet_pton returns 1 only when the whole text parses.
bool parses_as_ip(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The site a send goes to, as the browser will read the host; none when the
// host must be refused without comparing (a user part before "@" hides the
// real host, a backslash is read differently by JavaScript and by the URL
// parser, or the browser could not read it as a host at all).
std::optional<std::string> send_site(std::string_view host) {
  if (host.find('@') != std::string_view::npos) return std::nullopt;
  if (host.find('\\') != std::string_view::npos) return std::nullopt;
  // Wrapping the host as a URL runs it through the same parser page_origin uses on the tab's
  // address, so both sides are compared in one form.
  auto url = Url::parse("http://" + std::string(host) + "/");
  if (!url || !url->has_host() || url->hostname().empty()) return std::nullopt;
  return site_of_host(url->hostname());
}

// Holds the context each refusal is audited with. data_root is held by reference, so a Refuser
// must not outlive the argument it was built from.
struct Refuser {
  int64_t tab;
  std::string_view mode;
  std::string_view script;
  const std::optional<std::string>& data_root;

  // Writes a "refused" audit line with an empty tally and zero counts, then returns an Error
  // carrying the same message.
  Error operator()(std::string origin, std::string message) const {
    AuditRecord record = audit_record(tab, std::move(origin), mode, script, data_root);
    write_audit_line(record, "refused", std::nullopt, CredentialTally{}, message, 0, 0);
    return Error(std::move(message));
  }
};

std::string could_not_read() {
  return "run_script is not available right now: the tab's address could not be read";
}

}  // namespace

// Each row's pattern is widened before it is compiled. The first pattern that fails to compile
// fails the whole table, so no partial table is ever returned.
Result<std::vector<GuardrailRule>> compile_guardrail_rules(std::span<const GuardrailRow> rows) {
  std::vector<GuardrailRule> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto re = Regex::compile(widened(row.pattern));
    if (!re) return Error("guardrail pattern");
    out.push_back(GuardrailRule{std::move(*re), row.what, row.advice});
  }
  return out;
}

// Built on the first call. If the build fails, nullptr is cached and returned on every later call,
// and each of those calls is refused.
const std::vector<GuardrailRule>* sensitive_read_rules() {
  static const std::vector<GuardrailRule>* table = table_of(kSensitiveReadRows);
  return table;
}
const std::vector<GuardrailRule>* side_effect_rules() {
  static const std::vector<GuardrailRule>* table = table_of(kSideEffectRows);
  return table;
}
const std::vector<GuardrailRule>* hidden_code_rules() {
  static const std::vector<GuardrailRule>* table = table_of(kHiddenCodeRows);
  return table;
}

Result<std::vector<Regex>> build_send_patterns() {
  std::vector<std::string> texts;
  for (size_t i = 0; i < kSendPrefixes.size(); ++i) {
    if (i == 4) texts.emplace_back(kWebSocketSend);
    texts.push_back(std::string(kSendPrefixes[i]) + std::string(kHostLiteral));
  }
  std::vector<Regex> out;
  for (const auto& text : texts) {
    auto re = Regex::compile(widened(text));
    if (!re) return Error("send pattern");
    out.push_back(std::move(*re));
  }
  return out;
}

// Same once-only build as the rule tables; a failed build leaves nullptr, and run_script_precheck
// refuses with "send pattern".
const std::vector<Regex>* send_patterns() {
  static const std::vector<Regex>* table = [] {
    auto built = build_send_patterns();
    return built ? new std::vector<Regex>(std::move(*built)) : nullptr;
  }();
  return table;
}

std::string site_of_host(std::string_view host) {
  std::string_view t = trim(host);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  const std::string text = ascii_lower(t);
  // A bracketed IPv6 host is returned whole, including any port after it.
  if (!text.empty() && text[0] == '[') return text;
  // Drops any port: "example.com:8080" gives "example.com".
  const std::string part = text.substr(0, text.find(':'));
  if (parses_as_ip(part)) return part;

  // The public suffix list (its private section included) decides where
  // the registrable part begins; a host that is itself a public suffix, or
  // one the list cannot read, stands for itself.
  const bool empty_label = part.empty() || part.front() == '.' ||
                           part.find("..") != std::string::npos;
  const psl_ctx_t* psl = empty_label ? nullptr : suffix_list();
  if (psl) {
    // For example "a.shop.example.co.uk" gives "example.co.uk". A null result, such as for a host
    // that is itself a public suffix, leaves the host standing for itself.
    if (const char* site = psl_registrable_domain(psl, part.c_str())) return site;
    return part;
  }
  // Not a name the list can read (an empty label), or no list: the last two
  // labels.
  const size_t last = part.rfind('.');
  // Fallback to the last two labels: for "a.b.c", last = 3, before = 1, giving "b.c". A single
  // label, or one whose only dot comes first, stays as it is.
  if (last == std::string::npos || last == 0) return part;
  const size_t before = part.rfind('.', last - 1);
  return before == std::string::npos ? part : part.substr(before + 1);
}

// Both bounds are clamped, so out-of-range positions cannot make substr throw. The excerpt is cut
// to 60 by cut_chars, and its line breaks become spaces so the refusal message stays on one line.
std::string match_excerpt(std::string_view text, size_t start, size_t end) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  std::string out(cut_chars(text.substr(start, end - start), 60));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string normalized_script(std::string_view script) {
  std::u32string c;
  c.reserve(script.size());
  for (size_t pos = 0; pos < script.size();) c.push_back(utf8_next(script, pos));
  const size_t n = c.size();

  std::string out;
  out.reserve(script.size());
  size_t i = 0;
  while (i < n) {
    const char32_t ch = c[i];
    if (is_invisible(ch)) {
      ++i;
      continue;
    }
    if (ch >= 0xFF01 && ch <= 0xFF5E) {
      out.push_back(static_cast<char>(ch - 0xFEE0));
      ++i;
      continue;
    }
    if (ch != U'\\') {
      utf8_append(out, ch);
      ++i;
      continue;
    }
    const std::u32string_view s(c);
    // "\x" needs two more code points to read; when they are not hex digits, the backslash is kept
    // below.
    if (i + 1 < n && c[i + 1] == U'x' && i + 3 < n) {
      if (auto v = read_hex(s.substr(i + 2, 2))) {
        utf8_append(out, *v);
        i += 4;
        continue;
      }
    } else if (i + 2 < n && c[i + 1] == U'u' && c[i + 2] == U'{') {
      const size_t close = s.find(U'}', i + 3);
      if (close != std::u32string_view::npos) {
        if (auto v = read_hex(s.substr(i + 3, close - (i + 3)))) {
          utf8_append(out, *v);
          i = close + 1;
          continue;
        }
      }
    } else if (i + 1 < n && c[i + 1] == U'u' && i + 5 < n) {
      if (auto v = read_hex(s.substr(i + 2, 4))) {
        utf8_append(out, *v);
        i += 6;
        continue;
      }
    }
    // A backslash that starts no readable escape is copied, and the characters after it are copied
    // on later turns.
    out.push_back('\\');
    ++i;
  }
  return out;
}

// A poisoned state or a missing or empty bound tab gives the default, unusable reading. Tab
// numbers are 1-based: tab 3 reads listed_tabs[2]. An out-of-range tab leaves listed_target empty,
// which run_script_precheck refuses.
GateReading read_gate_state(bool poisoned, const std::optional<std::string>& bound_tab,
                            const std::vector<std::string>& listed_tabs, bool extension_mode,
                            int64_t tab,
                            const std::function<std::string(const std::string&)>& target_url) {
  GateReading r;
  if (poisoned || !bound_tab || bound_tab->empty()) return r;
  r.usable = true;
  r.bound_tab = *bound_tab;
  r.mode = extension_mode ? kAuditModeExtension : kAuditModePort;
  if (tab >= 1 && static_cast<uint64_t>(tab) <= listed_tabs.size()) {
    r.listed_target = listed_tabs[static_cast<size_t>(tab - 1)];
    if (target_url) r.address = target_url(*r.listed_target);
  }
  return r;
}

std::string devtools_target_url(CdpConnection& cdp, std::string_view target_id) {
  // Any failed call or unexpected reply shape gives "", which page_origin refuses as an unreadable
  // address.
  auto info = cdp.call("Target.getTargetInfo", JsonValue{{"targetId", std::string(target_id)}},
                       std::nullopt, 2.0);
  if (!info || !info->is_object()) return "";
  auto ti = info->find("targetInfo");
  if (ti == info->end() || !ti->is_object()) return "";
  auto url = ti->find("url");
  if (url == ti->end() || !url->is_string()) return "";
  return url->get<std::string>();
}

Result<PageOrigin> page_origin(std::string_view raw_address) {
  const std::string_view address = trim(raw_address);
  // about:blank passes with an empty site, so no host site can equal it and every literal send
  // from that page is refused.
  if (address == "about:blank") return PageOrigin{"about:blank", ""};
  if (address.empty()) return Error(could_not_read());
  auto url = Url::parse(address);
  if (!url) return Error(could_not_read());
  if (url->scheme() != "http" && url->scheme() != "https") {
    return Error("run_script works on web pages only - this tab is a " + url->scheme() +
                 ": page (local files and browser pages are never read this way)");
  }
  if (!url->has_host() || url->hostname().empty()) {
    return Error("run_script is not available right now: the tab's address has no host");
  }
  PageOrigin out;
  out.origin = url->scheme() + "://" + url->hostname();
  // A port is appended only when the parsed URL reports one.
  if (url->port()) out.origin += ":" + std::to_string(*url->port());
  out.site = site_of_host(url->hostname());
  return out;
}

Result<AuditRecord> run_script_precheck(const GateReading& reading, int64_t tab,
                                        std::string_view script,
                                        const std::optional<std::string>& data_root) {
  // No mode is known yet, so this refusal is audited with kAuditModeUnknown.
  if (!reading.usable) {
    return Refuser{tab, kAuditModeUnknown, script, data_root}(
        "", "run_script is not available right now: the tab could not be resolved");
  }
  const Refuser refuse{tab, reading.mode, script, data_root};
  const std::string n = std::to_string(tab);

  if (!reading.listed_target) {
    // Refusals made before the page is read carry an empty origin.
    return refuse("", "tab [" + n +
                          "] is not on the tab list - read the fresh <all_tabs> before acting on "
                          "a tab");
  }
  if (*reading.listed_target != reading.bound_tab) {
    return refuse("", "run_script runs only in the tab you are working in: switch_tab to [" + n +
                          "] first, or read the current tab");
  }

  auto page = page_origin(reading.address);
  if (!page) return refuse("", std::move(page).error().message);
  std::string origin = std::move(page->origin);
  const std::string page_site = std::move(page->site);

  // The length check comes before normalizing and searching, so the cost of the pattern searches
  // is bounded by the limit.
  const size_t chars = char_count(script);
  if (chars > kScriptCharLimit) {
    return refuse(origin, "run_script refused: the script is " + std::to_string(chars) +
                              " characters, more than the " + std::to_string(kScriptCharLimit) +
                              " limit - read less per call");
  }

  const std::string text = normalized_script(script);

  // Tables are searched in this order, and the first rule that matches ends the check with its own
  // message.
  for (auto table : {sensitive_read_rules, side_effect_rules, hidden_code_rules}) {
    const std::vector<GuardrailRule>* rules = table();
    if (!rules) return refuse(origin, "guardrail pattern");
    for (const auto& rule : *rules) {
      auto found = rule.pattern.find(text);
      // An error, rather than "no match", means the engine hit its limits; the script is refused
      // as uncheckable.
      if (!found) return refuse(origin, std::string(kUncheckable));
      if (*found) {
        return refuse(origin, "run_script refused: the script " + std::string(rule.what) + " (" +
                                  match_excerpt(text, (*found)->start(), (*found)->end()) +
                                  "); " + std::string(rule.advice));
      }
    }
  }

  const std::vector<Regex>* sends = send_patterns();
  if (!sends) return refuse(origin, "send pattern");
  for (const auto& pattern : *sends) {
    auto matches = pattern.find_all(text);
    if (!matches) return refuse(origin, std::string(kUncheckable));
    for (const auto& m : *matches) {
      // kHostLiteral captures into "h" and kWebSocketSend into "h2"; a match with neither is
      // skipped.
      std::optional<std::string_view> host = m.group("h");
      if (!host) host = m.group("h2");
      if (!host) continue;
      if (host->empty()) continue;
      // A user part is refused even beside a placeholder: the real host
      // follows the "@".
      const bool user_part = host->find('@') != std::string_view::npos;
      if (!user_part && host->find("${") != std::string_view::npos) continue;
      const std::optional<std::string> site = send_site(*host);
      if (site && *site == page_site) continue;
      return refuse(origin, "run_script refused: the script sends data to another site (" +
                                std::string(*host) + ": " +
                                match_excerpt(text, m.start(), m.end()) +
                                "); read the page here and return what you need - nothing leaves "
                                "the site by script");
    }
  }

  return audit_record(tab, std::move(origin), reading.mode, script, data_root);
}

}  // namespace agent
