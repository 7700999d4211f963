/*
 * Wraps 8-bit PCRE2 patterns: compile builds a shared Compiled with the code, JIT flag, limits and
 * group count. Each search call builds a RegexSearcher whose own match context and data run
 * pcre2_match, and matches keep the searched text and the shared Compiled. find_all steps past
 * empty matches one UTF-8 character at a time, and the replace calls splice the text between
 * matches with computed or expanded replacements.
 */
#include "common/regex.hpp"

// Must be set before pcre2.h so the unsuffixed names map to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace agent {

// Read-only after compile and shared by a Regex, its searchers and its matches; with_limits copies
// it while still sharing the code.
struct Regex::Compiled {
  std::string pattern;
  std::shared_ptr<pcre2_code> code;
  bool jit = false;
  uint32_t match_limit = kDefaultMatchLimit;
  uint32_t depth_limit = kDefaultDepthLimit;
  size_t groups = 0;
};

namespace {

// A negative length from PCRE2 (unknown code or short buffer) falls back to the bare number.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The JIT stack of this thread: JIT searches over large texts may need more
// than the default 32 KiB, and a stack is not shareable between threads.
pcre2_jit_stack* thread_jit_stack() {
  struct Holder {
    pcre2_jit_stack* stack = nullptr;
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder holder;
  // Created on first use per thread, growing from 32 KiB up to 8 MiB; when creation fails, null is
  // returned, PCRE2's default stack is used, and the next call tries again.
  if (!holder.stack) holder.stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  return holder.stack;
}

struct MatchContext {
  pcre2_match_context* ctx = nullptr;
  pcre2_match_data* data = nullptr;
  // Either pointer may be null when its creation failed; run checks both before searching.
  ~MatchContext() {
    if (data) pcre2_match_data_free(data);
    if (ctx) pcre2_match_context_free(ctx);
  }
};

using CompiledPtr = std::shared_ptr<const Regex::Compiled>;

}  // namespace

// Runs searches for one call; owns the per-call match data.
class RegexSearcher {
 public:
  explicit RegexSearcher(const CompiledPtr& c) : c_(c) {
    m_.ctx = pcre2_match_context_create(nullptr);
    // Limits go into the per-search context, so Regex copies sharing one compiled code can carry
    // different limits.
    pcre2_set_match_limit(m_.ctx, c->match_limit);
    pcre2_set_depth_limit(m_.ctx, c->depth_limit);
    if (c->jit) {
      if (pcre2_jit_stack* stack = thread_jit_stack()) {
        pcre2_jit_stack_assign(m_.ctx, nullptr, stack);
      }
    }
    // Sized from the pattern, so the ovector has a pair for group 0 and for every capture group.
    m_.data = pcre2_match_data_create_from_pattern(c->code.get(), nullptr);
  }

  // >0: matched; 0: no match; <0 never returned (errors go to `err`).
  Result<bool> run(std::string_view text, size_t start, uint32_t options) {
    if (!m_.ctx || !m_.data) return make_error("regex error: out of memory");
    int rc = pcre2_match(c_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                         start, options, m_.data, m_.ctx);
    // NOMATCH is the only negative code taken as no match; any other, such as reaching the match
    // or depth limit, becomes an error.
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return make_error("regex search failed: " + pcre2_message(rc));
    return true;
  }

  RegexMatch current(std::string_view text) const;

 private:
  CompiledPtr c_;
  MatchContext m_;
};

// Copies the ovector into spans; groups that took no part stay nullopt, and group 0 is the whole
// match.
RegexMatch RegexSearcher::current(std::string_view text) const {
  RegexMatch m;
  m.text_ = text;
  m.compiled_ = c_;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m_.data);
  uint32_t pairs = pcre2_get_ovector_count(m_.data);
  size_t n = c_->groups + 1;
  m.groups_.resize(n);
  for (size_t i = 0; i < n && i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups_[i] = RegexSpan{ov[2 * i], ov[2 * i + 1]};
  }
  // "\K" can put the start after the end; keep spans well formed.
  if (m.groups_[0]->start > m.groups_[0]->end) m.groups_[0]->start = m.groups_[0]->end;
  return m;
}

std::optional<std::string_view> RegexMatch::group(size_t index) const {
  if (index >= groups_.size() || !groups_[index]) return std::nullopt;
  return text_.substr(groups_[index]->start, groups_[index]->size());
}

// The name is copied into a std::string for the terminating NUL PCRE2 needs; an unknown name gives
// a negative number and so nullopt.
std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  auto c = std::static_pointer_cast<const Regex::Compiled>(compiled_);
  if (!c) return std::nullopt;
  int n = pcre2_substring_number_from_name(c->code.get(),
                                           reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) return std::nullopt;
  return group(static_cast<size_t>(n));
}

Result<Regex> Regex::compile(std::string_view pattern) {
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (!cctx) return make_error("regex error: out of memory");
  // Only LF counts as a line end for ^, $ and the dot.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  // MATCH_INVALID_UTF: a text that is not valid UTF-8 is still searched; the
  // invalid bytes simply never match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &errcode, &erroffset, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) {
    return make_error("regex error at offset " + std::to_string(erroffset) + ": " +
                      pcre2_message(errcode));
  }
  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  c->code = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  // A pattern JIT cannot compile still runs through the interpreter; jit only decides whether a
  // JIT stack is assigned.
  c->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  c->groups = count;
  return Regex(std::move(c));
}

Result<std::optional<RegexMatch>> Regex::find(std::string_view text, size_t start) const {
  // A start past the end is no match, not an error; a start equal to the size can still match
  // empty.
  if (start > text.size()) return std::optional<RegexMatch>();
  RegexSearcher s(c_);
  auto r = s.run(text, start, 0);
  if (!r) return r.error();
  if (!*r) return std::optional<RegexMatch>();
  return std::optional<RegexMatch>(s.current(text));
}

Result<bool> Regex::is_match(std::string_view text) const {
  RegexSearcher s(c_);
  return s.run(text, 0, 0);
}

// Example, a* over "ba": an empty match at 0, a failed anchored retry there moves pos to 1, "a"
// matches [1,2), then an empty match at 2, whose failed retry moves pos past the end and ends the
// loop.
Result<std::vector<RegexMatch>> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  RegexSearcher s(c_);
  size_t pos = 0;
  uint32_t options = 0;
  while (pos <= text.size()) {
    auto r = s.run(text, pos, options);
    if (!r) return r.error();
    if (!*r) {
      if (options == 0) break;
      // No non-empty match here after an empty one: move on by one character.
      options = 0;
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    RegexMatch m = s.current(text);
    pos = m.end();
    // After an empty match the next try at the same spot must be non-empty and anchored, or the
    // same empty match would repeat forever.
    options = m.start() == m.end() ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $$ gives $, and $n, ${n}, $name and ${name} give the group's text; a group that did not match or
// does not exist adds nothing, and a $ without a usable reference is kept as is.
void expand(std::string& out, std::string_view rep, const RegexMatch& m) {
  for (size_t i = 0; i < rep.size(); ++i) {
    char c = rep[i];
    if (c != '$' || i + 1 >= rep.size()) {
      out.push_back(c);
      continue;
    }
    if (rep[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string_view ref;
    size_t next;
    if (rep[i + 1] == '{') {
      size_t close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back(c);
        continue;
      }
      ref = rep.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t j = i + 1;
      while (j < rep.size() && is_name_char(rep[j])) ++j;
      if (j == i + 1) {
        out.push_back(c);
        continue;
      }
      ref = rep.substr(i + 1, j - i - 1);
      next = j;
    }
    bool digits = !ref.empty();
    size_t index = 0;
    for (char d : ref) {
      if (d < '0' || d > '9') {
        digits = false;
        break;
      }
      index = index * 10 + static_cast<size_t>(d - '0');
      // The clamp keeps the index from overflowing; an index that large is past every group and
      // adds nothing.
      if (index > 1'000'000) index = 1'000'000;
    }
    auto g = digits ? m.group(index) : m.group(ref);
    if (g) out.append(*g);
    i = next - 1;
  }
}

}  // namespace

Result<std::string> Regex::replace_all_with(
    std::string_view text, const std::function<std::string(const RegexMatch&)>& fn) const {
  // All matches are found before any output, so a search error returns no partial text.
  auto matches = find_all(text);
  if (!matches) return matches.error();
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (const auto& m : *matches) {
    out.append(text.substr(last, m.start() - last));
    out.append(fn(m));
    last = m.end();
  }
  out.append(text.substr(last));
  return out;
}

Result<std::string> Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all_with(text, [&](const RegexMatch& m) {
    std::string s;
    expand(s, replacement, m);
    return s;
  });
}

size_t Regex::group_count() const { return c_->groups; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  int n = pcre2_substring_number_from_name(c_->code.get(),
                                           reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

const std::string& Regex::pattern() const { return c_->pattern; }

// The copy shares the compiled code through its shared_ptr and differs only in its limits; the
// original is unchanged.
Regex Regex::with_limits(uint32_t match_limit, uint32_t depth_limit) const {
  auto c = std::make_shared<Compiled>(*c_);
  c->match_limit = match_limit;
  c->depth_limit = depth_limit;
  return Regex(std::move(c));
}

}  // namespace agent
