// The bridge registry: "config.json" in the staged extension folder lists
// every open bridge on the machine ({"bridges":[{"port":P,"token":T},...]}),
// so the extension knows whom to dial. Every process rewrites it whole under
// an exclusive flock on "config.lock", a file that is never removed, and each
// rewrite also drops the entries of bridges whose port no longer answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent::bridge {

// The entries of a registry text (a {"bridges":[...]} object, or the bare
// single registration the test harness writes); anything else gives none.
std::vector<JsonValue> registry_entries(std::string_view text);

// Whether an entry names a live bridge other than `own_port`: an object whose
// "port" is an integer in 0..65535 that accepts a TCP connection on 127.0.0.1
// within the probe time.
bool registry_entry_alive(const JsonValue& entry, uint16_t own_port);

// Adds this bridge ({"port","token"}) after the live entries. Fails when the
// lock cannot be taken or the file cannot be written.
Result<void> register_bridge(const std::filesystem::path& staged, uint16_t port,
                             const std::string& token);
// Removes this bridge's entry (and dead ones). Failures are swallowed: the
// bridge is going away regardless.
void unregister_bridge(const std::filesystem::path& staged, uint16_t port);

}  // namespace agent::bridge
