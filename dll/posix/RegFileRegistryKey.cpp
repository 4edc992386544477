// The registry on POSIX systems: a .reg file named by VELINOR_REGISTRY_FILE,
// read anew each time a key is opened. No variable, an empty one, or a file
// that cannot be read or is no .reg file means there is no key.
#include <cstdlib>
#include <fstream>

#include "RegFile.h"
#include "RegistryKey.h"

namespace {

// Far above any settings export; a larger file is not taken for one.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

class RegFileRegistryKey : public RegistryKey {
 public:
  RegFileRegistryKey(const RegFile::Values& values, const RegFile::Types* types) : values_(values) {
    if (types) types_ = *types;
  }

  bool queryValue(const std::string& name, std::string& bytes) const override {
    auto it = values_.find(RegFile::fold(name));
    if (it == values_.end()) return false;
    bytes = it->second;
    return true;
  }

  bool queryType(const std::string& name, uint32_t& type) const override {
    auto it = types_.find(RegFile::fold(name));
    if (it == types_.end()) return false;
    type = it->second;
    return true;
  }

 private:
  RegFile::Values values_;
  RegFile::Types types_;
};

}  // namespace

std::unique_ptr<RegistryKey> RegistryKey::openCurrentUser(const std::string& subKey) {
  const char* path = std::getenv("VELINOR_REGISTRY_FILE");
  if (!path || !*path) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes(static_cast<std::size_t>(kMaxFileBytes) + 1, '\0');
  in.read(&bytes[0], kMaxFileBytes + 1);
  if (in.gcount() > kMaxFileBytes) return nullptr;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  RegFile file;
  if (!file.parse(bytes)) return nullptr;
  const RegFile::Values* values = file.findKey("HKEY_CURRENT_USER\\" + subKey);
  if (!values) return nullptr;
  return std::unique_ptr<RegistryKey>(new RegFileRegistryKey(*values, file.findTypes("HKEY_CURRENT_USER\\" + subKey)));
}
