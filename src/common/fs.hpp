// Whole-file reads and writes for the module's own data: an atomic rewrite
// (temporary file in the same folder, then rename over the old one), appends,
// and folders made with a given mode. Writes never follow a link at the file
// itself: a planted link makes the call fail instead of writing elsewhere.
// A failure's message is "<path>: <the system's text>" and its os_errno the
// error number.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace agent {

// The file's whole content as bytes. With `follow_links` false a link at the
// file itself is refused.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links = true);

// Replaces the file's content as one step: readers see the old content or the
// new, never a part. The file gets `mode` (narrowed by the umask); a link at
// the path is replaced by the file, never followed.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               mode_t mode = 0600);

// Writes the file's whole content in place: created with `mode` (narrowed by
// the umask) when missing, emptied first when not; a link at the path is
// refused, never followed.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view data,
                              mode_t mode = 0600);

// Appends the bytes, creating the file with `mode` when it is missing.
Result<void> append_file(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0600);

// Writes every byte to the descriptor, again after an interrupted write;
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Makes the folder and every missing parent, each new one with `mode`
// (narrowed by the umask). Folders that exist already are left as they are.
Result<void> make_dirs(const std::filesystem::path& path, mode_t mode = 0700);

// The path without trailing separators, as path rules see it: "a/b/" names
// "b" in "a", not an empty last element ("/" stays "/").
std::filesystem::path without_trailing_separators(const std::filesystem::path& p);

// The folder that holds the path's last element: none for "" and "/", ""
// for a single relative name.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& p);

// True for one plain path component: not empty, not "." or "..", without "/"
// or NUL. Only such a name from outside may be joined to a folder.
bool is_plain_name(std::string_view name);

}  // namespace agent
