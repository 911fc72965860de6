// Names of the build target as the version text and the published
// executables spell them.
#pragma once

namespace tesk {

#if defined(__x86_64__)
inline constexpr const char* kArch = "amd64";
#elif defined(__i386__)
inline constexpr const char* kArch = "386";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#elif defined(__arm__)
inline constexpr const char* kArch = "arm";
#else
inline constexpr const char* kArch = "unknown";
#endif

#if defined(__linux__)
inline constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
inline constexpr const char* kOS = "darwin";
#else
inline constexpr const char* kOS = "unknown";
#endif

}  // namespace tesk
