/*
 * Builds and writes the run_script audit lines. audit_record takes the script's fingerprint,
 * length, redacted head and start time once, audit_line_object joins that record with the
 * attempt's outcome into one JSON object, and write_audit_line appends it as one compact line.
 * Before appending it prepares an owner-only folder, rotates an oversized file and accepts only a
 * regular file at the path; every failure is printed by report and the call simply returns.
 */
#include "controller/safety/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/owner_files.hpp"
#include "controller/safety/redaction.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHeadChars = 120;
constexpr size_t kMessageChars = 200;
constexpr size_t kWithheldChars = 120;
// The head is redacted with this much of the script around it, so that a
// value running past the 120th character is still recognised whole.
constexpr size_t kHeadRedactWindow = 16384;

std::string line_feeds_to_spaces(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

std::string code_head(std::string_view script) {
  // Redaction runs over the first 16384 characters before the cut to 120, so a value that starts
  // inside the head but ends beyond it is matched as a whole.
  const std::string redacted = redact_text(cut_chars(script, kHeadRedactWindow)).text;
  // Line feeds become spaces after the cut, so the character count does not change; only '\n' is
  // replaced.
  return line_feeds_to_spaces(cut_chars(redacted, kHeadChars));
}

JsonValue optional_cut(const std::optional<std::string>& text, size_t max_chars) {
  // A missing text becomes JSON null, so the key is still written.
  if (!text) return nullptr;
  return std::string(cut_chars(*text, max_chars));
}

void report(int err) {
  std::printf("run_script audit not written: %s\n", std::strerror(err));
  std::fflush(stdout);
}

// An audit folder left readable by others (made by an older run) is
// narrowed to its owner; a link or someone else's folder is left alone.
void tighten_folder(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Only a folder owned by the effective user with some group or other bit set is changed; a
  // failed chmod is ignored.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

AuditRecord audit_record(int64_t tab, std::string origin, std::string_view mode,
                         std::string_view script, const std::optional<std::string>& data_root) {
  AuditRecord r;
  r.code_chars = char_count(script);
  r.code_sha256 = sha256_hex(script);
  r.code_head = code_head(script);
  // An empty data root counts as none: path stays empty and write_audit_line returns at once.
  if (data_root && !data_root->empty()) {
    r.path = (fs::path(*data_root) / "audit" / "run_script.jsonl").string();
  }
  r.start = std::chrono::steady_clock::now();
  r.tab = tab;
  r.origin = std::move(origin);
  r.mode = mode;
  return r;
}

JsonValue audit_line_object(const AuditRecord& record, std::string_view outcome,
                            const std::optional<std::string>& withheld,
                            const CredentialTally& tally, const std::optional<std::string>& message,
                            uint64_t result_chars, uint64_t dropped, std::string_view time) {
  // A refusal text quotes the script; it gets the same redaction as the head.
  std::optional<std::string> safe_message;
  // The message is redacted in full and only then cut to 200 characters.
  if (message) safe_message = redact_text(*message).text;

  JsonValue redacted = JsonValue::object();
  // One key per credential kind with its count; an empty tally gives {}.
  for (const auto& [kind, count] : tally.kind_counts) redacted[kind] = count;

  const auto elapsed = std::chrono::steady_clock::now() - record.start;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  JsonValue line = JsonValue::object();
  line["time"] = std::string(time);
  line["tool"] = "run_script";
  line["mode"] = std::string(record.mode);
  line["tab"] = record.tab;
  line["origin"] = record.origin;
  line["code_sha256"] = record.code_sha256;
  line["code_chars"] = record.code_chars;
  line["code_head"] = record.code_head;
  line["outcome"] = std::string(outcome);
  line["message"] = optional_cut(safe_message, kMessageChars);
  line["result_chars"] = result_chars;
  line["dropped"] = dropped;
  line["redacted"] = std::move(redacted);
  line["withheld"] = optional_cut(withheld, kWithheldChars);
  line["ms"] = static_cast<uint64_t>(ms < 0 ? 0 : ms);
  return line;
}

void write_audit_line(const AuditRecord& record, std::string_view outcome,
                      const std::optional<std::string>& withheld, const CredentialTally& tally,
                      const std::optional<std::string>& message, uint64_t result_chars,
                      uint64_t dropped) {
  if (!record.path) return;
  const JsonValue object = audit_line_object(record, outcome, withheld, tally, message,
                                             result_chars, dropped, rfc3339_utc_now());
  std::string text = to_json_compact(object);
  text += '\n';

  const fs::path path(*record.path);
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = make_dirs(folder, 0700); !made) {
      report(made.error().os_errno);
      return;
    }
    // make_dirs leaves an existing folder's mode as it was, so the tightening runs after it.
    tighten_folder(folder);
  }

  struct stat st;
  // Only a regular file over 5242880 bytes is rotated; the rename replaces any earlier ".1", so
  // one older file is kept, and a failed rename leaves the line going onto the large file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kAuditRotateBytes) {
    const std::string older = path.string() + ".1";
    (void)::rename(path.c_str(), older.c_str());
  }

  // O_APPEND puts each write at the end; O_NONBLOCK keeps the open from waiting on a FIFO.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
             0600);
  if (fd < 0) {
    report(errno);
    return;
  }
  // Only a plain file takes the line (a pipe or device put in its place would
  // swallow it or block the tool).
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    report(EINVAL);
    return;
  }
  (void)::fchmod(fd, 0600);
  const int e = write_all(fd, text);
  ::close(fd);
  if (e != 0) report(e);
}

}  // namespace agent
