// The Chrome profile folder of DevTools mode: where it is, making it, the
// "Local State" edit, the restore-on-startup check, and who holds it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace agent {

// HOME (else USERPROFILE) joined with ".Vornesk" and "chrome-{port}".
std::string default_profile_dir(uint16_t port);

// Creates the folder and its missing parents, each private to the user
// (0700). Fails with "could not create {folder}: {system text}".
Result<void> make_private_dirs(const std::string& dir);

// Names the profile "Vornesk" with its own avatar in "Local State", unless
// Chrome already records a name chosen for it. Leaves documents it does not
// understand alone. The new text replaces the old one by rename, so a crash
// never leaves Chrome's file cut short. Answers whether the file was written.
bool edit_local_state(const std::string& profile_dir);

// True when "Default/Secure Preferences" or "Default/Preferences" sets
// /session/restore_on_startup to the integer 5.
bool restore_on_startup_set(const std::string& profile_dir);

// The text of the "SingletonLock" link Chrome keeps in a profile it runs on
// ("{host}-{pid}"), and the process id after its last "-".
std::optional<std::string> singleton_lock_target(const std::string& profile_dir);
std::optional<uint32_t> lock_holder_pid(const std::string& lock_target);

// The one-letter state of a process ("R", "S", "Z", ...), none when there is
// no such process.
std::optional<char> process_state(pid_t pid);

// A live (not zombie) process holds the profile's "SingletonLock".
bool profile_in_use(const std::string& profile_dir);

// Whether the holder named by the lock may be signalled: the lock was made on
// this machine, the id is above 1 and is neither this process nor its group,
// and that process's command line names this profile folder.
bool lock_holder_safe_to_signal(const std::string& profile_dir, const std::string& lock_target,
                                uint32_t pid);

// Whether the lock holder is a browser started for this very port on this
// profile: safe to signal (as above) and its command line names the port's
// debugging switch.
bool lock_holder_started_for_port(const std::string& profile_dir, uint16_t port);

// Asks the Chrome holding the profile to quit and waits up to about 20 s for
// the profile to come free. Answers whether it is free afterwards; a holder
// that cannot be named or safely signalled is not signalled.
bool quit_chrome_on_profile(const std::string& profile_dir);

}  // namespace agent
