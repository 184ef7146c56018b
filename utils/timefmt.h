// Time texts used across the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vt {

using SysTime = std::chrono::system_clock::time_point;

// Local time as "YYYY-MM-DD hh:mm:ss" (shown to the page and in the login record).
std::string LocalYmdHms(SysTime t);
std::string NowLocalYmdHms();

// Local time as RFC 3339 with seconds and zone offset ("2026-01-02T03:04:05+08:00", "Z" for UTC).
std::string LocalRfc3339(SysTime t);

// Parses RFC 3339 ("Z" or +hh:mm / -hh:mm, optional fraction). nullopt when malformed.
std::optional<SysTime> ParseRfc3339(const std::string& text);

// Local time for log lines: "YYYY-MM-DDThh:mm:ss.mmm+hhmm" ("Z" when the offset is zero).
std::string LogTimestamp(SysTime t);

// UTC time for rotated log names: "YYYY-MM-DDThh-mm-ss.mmm".
std::string RotationTimestamp(SysTime t);
std::optional<SysTime> ParseRotationTimestamp(const std::string& text);

}  // namespace vt
