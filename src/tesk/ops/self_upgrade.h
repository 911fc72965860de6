// Self-upgrade: the latest published executable, checked against its
// published SHA-256 digest, replaces the running one.
#pragma once

#include <memory>
#include <string>

#include "common/io.h"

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
// Removes whatever is at tmpPath (a link itself, not its target), then
// creates a new file there with O_EXCL and O_NOFOLLOW, mode 0700.
common::Result<std::unique_ptr<common::File>> CreateTemp(const std::string& tmpPath);
// Downloads version's executable into out, streaming, and syncs it; writes
// the address to standard output first, with no line end. Gives the SHA-256
// (lower-case hex) of the bytes written.
common::Result<std::string> DownloadBin(const std::string& version, common::File& out);
// Makes the checked file executable through its descriptor, closes it and
// renames it over exePath, once its name is known to still be that file.
common::Error ChmodAndRename(common::File& tmp, const std::string& exePath);
// Nothing is installed that is not exactly the published file: written is
// the SHA-256 of the download, compared with the published one.
common::Error checkDigest(const std::string& version, const std::string& written);
// The running executable's path; empty when it cannot be read.
std::string executablePath();

}  // namespace tesk
