// Self-upgrade: the latest published executable, checked against its
// published SHA-256 digest, replaces the running one.
#pragma once

#include <string>

#include "common/error.h"

namespace tesk {

// Built-in addresses; TESK_VERSION_URL and TESK_DOWNLOAD_URL replace them.
inline constexpr const char* kDefaultVersionURL = "https://dl.nimbra.com/softwares/tesk/VERSION";
inline constexpr const char* kDefaultDownloadURL = "https://dl.nimbra.com";

// The address of the VERSION file.
std::string versionURL();
// The address of version's executable for this build:
// base + "/softwares/tesk/tesk-OS-ARCH-VERSION". Its digest is at the same
// address + ".sha256".
std::string binURL(const std::string& version);

// The latest version's name, white space trimmed.
common::Result<std::string> GetLatestVersion();
// Downloads version's executable into tmpPath, streaming; writes the address
// to standard output first, with no line end.
common::Error DownloadBin(const std::string& version, const std::string& tmpPath);
common::Error ChmodAndRename(const std::string& tmpPath, const std::string& exePath);
// The upgrade command: prints its progress, ends the process on failure.
void Upgrade();

}  // namespace tesk
