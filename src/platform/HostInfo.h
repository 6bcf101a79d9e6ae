#pragma once

// HostInfo: facts about the machine — its short host name, its hardware
// identity and the operating system's version.
//
// Thread-safety: every function reads the system afresh and may be called
// from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace qs::HostInfo {

// The host name up to its first ".", as gethostname() reports it; empty when
// the system has none.
std::string shortHostName();

// The machine's identity as an upper-case UUID (8-4-4-4-12) made from
// /etc/machine-id (or /var/lib/dbus/machine-id where only that exists);
// nullopt when neither holds a well-formed id.
std::optional<std::string> hardwareUUID();

// A machine-id (32 hexadecimal digits, surrounding white space allowed)
// written as an upper-case UUID; nullopt for anything else.
std::optional<std::string> uuidFromMachineId(std::string_view machineId);

// VERSION_ID of /etc/os-release (quotes removed); nullopt when absent.
std::optional<std::string> osVersion();

}  // namespace qs::HostInfo
