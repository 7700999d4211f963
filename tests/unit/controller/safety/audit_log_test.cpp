// Audit lines on disk: the fields and their order, the redacted script head,
// owner-only folder and file, rotation past 5 MiB, and the silent and the
// reported failures.
#include "controller/safety/audit_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/codec.hpp"
#include "controller/audit_test_support.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kApiKey = "sk-ant-api03-abcdefghij1234567890";

unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void write_ok(const AuditRecord& record, const CredentialTally& tally = {}) {
  write_audit_line(record, "ok", std::nullopt, tally, std::nullopt, 0, 0);
}

TEST(AuditLog, LineHasTheFieldsInOrder) {
  TempDir dir;
  AuditRecord record = audit_record(3, "https://shop.example", kAuditModePort,
                                    "return document.title", std::string(dir.path()));
  CredentialTally tally;
  tally.kind_counts = {{"jwt", 1}, {"cookie", 2}};
  write_audit_line(record, "ok", std::nullopt, tally, std::nullopt, 4200, 17);

  auto raw = test::raw_lines(dir.audit_file());
  ASSERT_EQ(raw.size(), 1u);
  auto line = *parse_json(raw[0]);
  EXPECT_EQ(raw[0], line.dump());  // compact: no spaces between tokens
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "tool", "mode", "tab", "origin",
                                            "code_sha256", "code_chars", "code_head", "outcome",
                                            "message", "result_chars", "dropped", "redacted",
                                            "withheld", "ms"}));
  EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << line["time"];
  EXPECT_EQ(line["tool"], "run_script");
  EXPECT_EQ(line["mode"], "port");
  EXPECT_EQ(line["tab"], 3);
  EXPECT_EQ(line["origin"], "https://shop.example");
  EXPECT_EQ(line["code_sha256"], sha256_hex("return document.title"));
  EXPECT_EQ(line["code_chars"], 21);
  EXPECT_EQ(line["code_head"], "return document.title");
  EXPECT_EQ(line["outcome"], "ok");
  EXPECT_EQ(line["message"], nullptr);
  EXPECT_EQ(line["result_chars"], 4200);
  EXPECT_EQ(line["dropped"], 17);
  EXPECT_EQ(line["redacted"].dump(), R"({"cookie":2,"jwt":1})");
  EXPECT_EQ(line["withheld"], nullptr);
  EXPECT_TRUE(line["ms"].is_number_unsigned());

  // A clean "ok" line.
  write_ok(record);
  auto clean = test::audit_lines(dir.audit_file()).back();
  EXPECT_EQ(clean["redacted"], JsonValue::object());
  EXPECT_EQ(clean["message"], nullptr);
  EXPECT_EQ(clean["withheld"], nullptr);
}

TEST(AuditLog, ScriptFingerprintAndHead) {
  // Characters, not bytes; the hash is over the UTF-8 bytes.
  const std::string wide = "日本語のテキストです";
  AuditRecord r = audit_record(1, "", kAuditModeUnknown, wide, std::nullopt);
  EXPECT_EQ(r.code_chars, 10u);
  EXPECT_EQ(r.code_sha256, sha256_hex(wide));
  EXPECT_EQ(r.code_sha256.size(), 64u);
  EXPECT_EQ(r.code_head, wide);
  EXPECT_FALSE(r.path.has_value());

  // Several lines: the first 120 characters on one line; CR and tab stay.
  std::string script = "const a = 1;\r\n\tconst b = 2;\n";
  while (script.size() < 300) script += "x";
  r = audit_record(1, "", kAuditModePort, script, std::nullopt);
  std::string head = script.substr(0, 120);
  for (char& c : head) c = c == '\n' ? ' ' : c;
  EXPECT_EQ(r.code_head, head);
  EXPECT_EQ(r.code_chars, 300u);
}

TEST(AuditLog, HeadIsRedactedBeforeItIsCut) {
  AuditRecord r = audit_record(1, "", kAuditModePort,
                               "el.value = '" + kApiKey + "'; el.form.submit()", std::nullopt);
  EXPECT_EQ(r.code_head, "el.value = '[REDACTED:api_key#1]'; el.form.submit()");
  // A value that runs past the 120th character leaves none of itself behind.
  r = audit_record(1, "", kAuditModePort, std::string(110, ' ') + kApiKey, std::nullopt);
  EXPECT_EQ(r.code_head.find("sk-ant"), std::string::npos) << r.code_head;
  EXPECT_EQ(r.code_head.size(), 120u);

  // A refusal quotes the script: its message on disk gets the same redaction.
  TempDir dir;
  r = audit_record(1, "", kAuditModePort, "1", dir.path());
  write_audit_line(r, "refused", std::nullopt, CredentialTally{},
                   "refused (fetch('https://x.example/?k=" + kApiKey + "')", 0, 0);
  EXPECT_EQ(test::audit_lines(dir.audit_file()).at(0)["message"],
            "refused (fetch('https://x.example/?k=[REDACTED:api_key#1]')");
}

TEST(AuditLog, MessageAndWithheldNoteAreCut) {
  TempDir dir;
  AuditRecord record = audit_record(2, "https://shop.example", kAuditModeExtension, "1",
                                    std::string(dir.path()));
  write_audit_line(record, "withheld", std::string(150, 'w'), CredentialTally{},
                   std::string(250, 'm'), 9, 0);
  auto line = test::audit_lines(dir.audit_file()).at(0);
  EXPECT_EQ(line["outcome"], "withheld");
  EXPECT_EQ(line["mode"], "extension");
  EXPECT_EQ(line["message"], std::string(200, 'm'));
  EXPECT_EQ(line["withheld"], std::string(120, 'w'));
  EXPECT_EQ(line["result_chars"], 9);
}

TEST(AuditLog, FolderAndFileAreOwnerOnlyFromTheStart) {
  TempDir dir;
  const std::string root = dir.path() + "/data";  // missing: created too
  const mode_t old_mask = ::umask(0);
  write_ok(audit_record(1, "", kAuditModePort, "1", root));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(root + "/audit"), 0700u);
  EXPECT_EQ(mode_of(root + "/audit/run_script.jsonl"), 0600u);

  // A file and folder left open to others are narrowed on the next line.
  ::chmod((root + "/audit").c_str(), 0755);
  ::chmod((root + "/audit/run_script.jsonl").c_str(), 0644);
  write_ok(audit_record(1, "", kAuditModePort, "1", root));
  EXPECT_EQ(mode_of(root + "/audit"), 0700u);
  EXPECT_EQ(mode_of(root + "/audit/run_script.jsonl"), 0600u);
  EXPECT_EQ(test::raw_lines(root + "/audit/run_script.jsonl").size(), 2u);
}

TEST(AuditLog, RotatesAboveFiveMebibytes) {
  TempDir dir;
  const std::string file = dir.audit_file();
  const std::string older = file + ".1";
  write_ok(audit_record(1, "", kAuditModePort, "1", dir.path()));
  fs::resize_file(file, kAuditRotateBytes);  // exactly the limit: appended to
  write_ok(audit_record(1, "", kAuditModePort, "1", dir.path()));
  EXPECT_GT(fs::file_size(file), kAuditRotateBytes);
  EXPECT_FALSE(fs::exists(older));

  std::ofstream(older) << "an older generation\n";
  fs::resize_file(file, kAuditRotateBytes + 1);
  write_ok(audit_record(7, "", kAuditModePort, "1", dir.path()));
  EXPECT_EQ(fs::file_size(older), kAuditRotateBytes + 1);
  auto fresh = test::audit_lines(file);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["tab"], 7);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(AuditLog, NoDataFolderIsSilent) {
  for (const std::optional<std::string>& root : {std::optional<std::string>(),
                                                 std::optional<std::string>("")}) {
    AuditRecord r = audit_record(1, "", kAuditModePort, "1", root);
    EXPECT_FALSE(r.path.has_value());
    testing::internal::CaptureStdout();
    write_ok(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(AuditLog, FailuresAreReportedAndNeverThrown) {
  TempDir dir;
  // The data folder is a plain file: the audit folder cannot be made.
  const std::string blocked = dir.path() + "/blocked";
  std::ofstream(blocked) << "x";
  testing::internal::CaptureStdout();
  write_ok(audit_record(1, "", kAuditModePort, "1", blocked));
  write_ok(audit_record(1, "", kAuditModePort, "1", blocked));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "run_script audit not written: Not a directory\n"
            "run_script audit not written: Not a directory\n");

  // A link put where the file belongs is not followed.
  const std::string root = dir.path() + "/data";
  fs::create_directories(root + "/audit");
  const std::string target = dir.path() + "/elsewhere.txt";
  std::ofstream(target) << "untouched\n";
  fs::create_symlink(target, root + "/audit/run_script.jsonl");
  testing::internal::CaptureStdout();
  write_ok(audit_record(1, "", kAuditModePort, "1", root));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "run_script audit not written: Too many levels of symbolic links\n");
  EXPECT_EQ(test::raw_lines(target), std::vector<std::string>{"untouched"});
}

}  // namespace
}  // namespace agent
