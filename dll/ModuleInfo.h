#pragma once
// What the library knows about its own module file.
#include <string>

/// Full path of the library's own module file ("" when unknown).
std::string moduleFilePath();

/// The file "config" in the directory of modulePath, built as the platform's
/// application framework builds it: the help-file path (extension replaced by
/// ".HLP") with every "<module name>.HLP" replaced by "config".
std::string fallbackConfigPath(const std::string& modulePath);

/// The configuration file to use for the host's path (NULL for "./config"):
/// the path itself when a file-system entry exists there, else the fallback.
std::string chooseConfigPath(const char* configPath, const std::string& modulePath);
