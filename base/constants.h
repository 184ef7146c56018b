// Client constants that travel to the service and appear in log lines.
#pragma once

namespace vt {

inline constexpr const char* kClientVersion = "1.0.0";
inline constexpr const char* kClientSource = "gui";

// Operating-system and architecture names in the forms the service knows (Go-style).
#if defined(_WIN32)
inline constexpr const char* kOsName = "windows";
inline constexpr char kPathSeparator = '\\';
#elif defined(__APPLE__)
inline constexpr const char* kOsName = "darwin";
inline constexpr char kPathSeparator = '/';
#else
inline constexpr const char* kOsName = "linux";
inline constexpr char kPathSeparator = '/';
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArchName = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArchName = "386";
#else
inline constexpr const char* kArchName = "unknown";
#endif

}  // namespace vt
