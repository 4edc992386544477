/*
 * Picks the configuration file: the host's path if something exists there, otherwise a path built
 * from the library's module path by text work alone, without checking that the result exists.
 */
#include "ModuleInfo.h"

#include <sys/stat.h>

namespace {

std::string::size_type lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

bool entryExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

std::string fallbackConfigPath(const std::string& modulePath) {
  const std::string::size_type sep = lastSeparator(modulePath);
  const std::string::size_type nameStart = sep == std::string::npos ? 0 : sep + 1;
  std::string::size_type dot = modulePath.find_last_of('.');
  // A dot in a directory name starts no extension: for "/opt/v1.2/lib" the whole path is kept as
  // the stem.
  if (dot == std::string::npos || dot < nameStart) dot = modulePath.size();
  const std::string appName = modulePath.substr(nameStart, dot - nameStart);

  std::string help = modulePath.substr(0, dot) + ".HLP";
  const std::string from = appName + ".HLP";
  const std::string to = "config";
  // "/opt/velinor.so" has become "/opt/velinor.HLP" and now turns into "/opt/config"; an empty
  // module path gives plain "config".
  for (std::string::size_type at = help.find(from); at != std::string::npos; at = help.find(from, at + to.size()))
    help.replace(at, from.size(), to);
  return help;
}

std::string chooseConfigPath(const char* configPath, const std::string& modulePath) {
  const char* path = configPath ? configPath : "./config";
  if (entryExists(path)) return path;
  return fallbackConfigPath(modulePath);
}
