// Per-user settings in HKEY_CURRENT_USER, the language, the topology
// directory and the start-up topology check.
#include "meshpanel/settings.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "meshpanel/fabric_topology.h"
#include "meshpanel/meshpanel_os.h"
#include "meshpanel/texts.h"
#include "qdwin/file.h"
#include "qdwin/registry.h"

namespace meshpanel {

namespace {

// Software\<title>\<title>\<section>; the title is the English one, so that
// the key does not move with the language.
std::string key_of(const char* section) {
  // The English table must hold this id: LoadStringIn returns null for an id it can't find, and a
  // std::string can't be built from null.
  const std::string title = LoadStringIn(kLangEnglish, 57344);
  return "Software\\" + title + "\\" + title + "\\" + section;
}

// Create mode also opens a key that already exists; read mode never adds one. Null means failure,
// and the caller must close any other handle.
qdwin::HKEY open(const char* section, bool create) {
  qdwin::HKEY k = nullptr;
  const std::string path = key_of(section);
  const qdwin::LONG rc =
      create ? qdwin::RegCreateKeyExA(qdwin::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, qdwin::KEY_ALL_ACCESS,
                                      nullptr, &k, nullptr)
             : qdwin::RegOpenKeyExA(qdwin::HKEY_CURRENT_USER, path.c_str(), 0, qdwin::KEY_READ, &k);
  return rc == 0 ? k : nullptr;
}

// Reads a list as SetDiscoverySettings stores it: a count, then prefix0, prefix1 and so on. Empty
// or absent entries are skipped, so a count of 3 without entry 1 gives entries 0 and 2, in that
// order.
std::vector<std::string> numbered(const char* count, const char* prefix) {
  std::vector<std::string> out;
  const uint32_t n = GetProfileInt(kSubnetSection, count, 0);
  // The cap bounds the loop whatever count the registry holds, since each pass opens and queries
  // the key again.
  for (uint32_t i = 0; i < n && i < 100; ++i) {
    std::string v = GetProfileString(kSubnetSection, (prefix + std::to_string(i)).c_str(), "");
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

}  // namespace

uint32_t GetProfileInt(const char* section, const char* value, uint32_t fallback) {
  qdwin::HKEY k = open(section, false);
  if (!k) return fallback;
  qdwin::DWORD type = 0, data = 0, size = sizeof data;
  const qdwin::LONG rc =
      qdwin::RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<qdwin::BYTE*>(&data), &size);
  qdwin::RegCloseKey(k);
  // A value of another type or length gives the fallback, just as an absent one does; a stored 0
  // comes back as 0.
  return rc == 0 && type == qdwin::REG_DWORD && size == sizeof data ? data : fallback;
}

bool WriteProfileInt(const char* section, const char* value, uint32_t data) {
  qdwin::HKEY k = open(section, true);
  if (!k) return false;
  const qdwin::LONG rc = qdwin::RegSetValueExA(k, value, 0, qdwin::REG_DWORD,
                                               reinterpret_cast<const qdwin::BYTE*>(&data), sizeof data);
  qdwin::RegCloseKey(k);
  return rc == 0;
}

std::string GetProfileString(const char* section, const char* value, const std::string& fallback) {
  qdwin::HKEY k = open(section, false);
  if (!k) return fallback;
  char buf[1024] = {};
  // The query is offered one byte less than buf holds, so the last byte stays zero.
  qdwin::DWORD type = 0, size = sizeof buf - 1;
  const qdwin::LONG rc = qdwin::RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<qdwin::BYTE*>(buf), &size);
  qdwin::RegCloseKey(k);
  if (rc != 0 || type != qdwin::REG_SZ) return fallback;
  // After the query, size counts the stored bytes: "abc" with its NUL has size 4 and gives 3
  // characters. A value stored without a NUL ends at size.
  return std::string(buf, ::strnlen(buf, size));
}

bool WriteProfileString(const char* section, const char* value, const std::string& data) {
  qdwin::HKEY k = open(section, true);
  if (!k) return false;
  // The length includes the terminating NUL, as REG_SZ data should.
  const qdwin::LONG rc = qdwin::RegSetValueExA(k, value, 0, qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(data.c_str()),
                                               static_cast<qdwin::DWORD>(data.size() + 1));
  qdwin::RegCloseKey(k);
  return rc == 0;
}

uint32_t LanguageSetting() { return GetProfileInt(kDisplaySection, "LANGUAGE", 0); }
uint32_t NodeViewType() { return GetProfileInt(kDisplaySection, "NODE_VIEW_TYPE", 17); }
uint32_t CommandViewType() { return GetProfileInt(kDisplaySection, "COMMAND_VIEW_TYPE", 0); }
uint32_t TraceSetting() { return GetProfileInt(kDisplaySection, "TRACE", 0); }
uint32_t HelloDelay() { return GetProfileInt(kSubnetSection, "HELLO_DELAY", 120); }
std::vector<std::string> IpSubnets() { return numbered("NB_IP_SUBNET", "IP_SUBNET"); }
std::vector<std::string> HostSubnets() { return numbered("NB_HOSTNAME_SUBNET", "HOSTNAME_SUBNET"); }

// Every write is tried even after one fails, because &= doesn't short-circuit; the result is true
// only if all succeeded. Going from three addresses to one leaves IP_SUBNET1 and IP_SUBNET2 in the
// registry, but the new count keeps numbered() from reading them.
bool SetDiscoverySettings(uint32_t hello_delay, const std::vector<std::string>& addresses,
                          const std::vector<std::string>& hosts) {
  bool ok = WriteProfileInt(kSubnetSection, "HELLO_DELAY", hello_delay);
  ok &= WriteProfileInt(kSubnetSection, "NB_IP_SUBNET", static_cast<uint32_t>(addresses.size()));
  for (size_t i = 0; i < addresses.size(); ++i)
    ok &= WriteProfileString(kSubnetSection, ("IP_SUBNET" + std::to_string(i)).c_str(), addresses[i]);
  ok &= WriteProfileInt(kSubnetSection, "NB_HOSTNAME_SUBNET", static_cast<uint32_t>(hosts.size()));
  for (size_t i = 0; i < hosts.size(); ++i)
    ok &= WriteProfileString(kSubnetSection, ("HOSTNAME_SUBNET" + std::to_string(i)).c_str(), hosts[i]);
  return ok;
}

// The first variable that is set and not empty decides alone: with LC_ALL=C and LANG=de_DE the
// answer is English, as "C" matches no code.
int SystemLanguage() {
  const char* v = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* e = std::getenv(name);
    if (e && *e) {
      v = e;
      break;
    }
  }
  if (!v) return kLangEnglish;
  static const struct {
    const char* code;
    int lang;
  } kCodes[] = {{"de", kLangGerman}, {"en", kLangEnglish}, {"es", kLangSpanish},
                {"fr", kLangFrench}, {"it", kLangItalian}, {"ja", kLangJapanese}};
  // The third character must not be a letter, so "de" and "de_DE.UTF-8" are German but "deu" is
  // not. Reading v[2] is within the string because the two-letter match is tested first.
  for (const auto& c : kCodes)
    if (::strncasecmp(v, c.code, 2) == 0 && !std::isalpha(static_cast<unsigned char>(v[2]))) return c.lang;
  return kLangEnglish;
}

int ConsoleLanguage() {
  // A stored 0, or no stored value, leaves the choice to the environment.
  const uint32_t l = LanguageSetting();
  return l ? static_cast<int>(l) : SystemLanguage();
}

std::string TopologyDirectory() {
  const std::string exe = meshpanel_os().executable_path();
  const size_t cut = exe.find_last_of('/');
  // Without this test a path with no slash would be kept whole by substr. "/opt/x/console" gives
  // "/opt/x/top".
  if (exe.empty() || cut == std::string::npos) return {};
  return exe.substr(0, cut) + "/top";
}

// Returns 0 when at least one topology is valid and each valid one has its picture. On 61314 arg
// is left alone; on 61315 it names the absent picture; otherwise it is the directory, even on
// success.
uint32_t CheckTopologies(std::string* arg) {
  const std::string dir = TopologyDirectory();
  if (dir.empty()) return 61314;
  qdwin::find_data fd{};
  qdwin::find_handle h = qdwin::find_first_file((dir + "/*.top").c_str(), &fd);
  *arg = dir;
  if (!h) return 61316;
  // The names are collected first, so the find handle is closed before the files are read and
  // before the early return below.
  std::vector<std::string> names;
  do {
    if (!(fd.attributes & qdwin::FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.file_name);
  } while (qdwin::find_next_file(h, &fd));
  qdwin::find_close(h);
  bool valid = false;
  for (const std::string& name : names) {
    TopologyFileInfo info = ReadTopologyFile(dir + "/" + name);
    // A file whose signature is absent or differs from its own name is passed over, not reported.
    if (!info.has_signature || ::strcasecmp(info.signature.c_str(), name.c_str()) != 0) continue;
    // The picture: the name upper case with exactly ".TOP" replaced.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Dropping four characters relies on the "*.top" pattern above: "Ring.top" gives "RING.BMP".
    const std::string bmp = upper.substr(0, upper.size() - 4) + ".BMP";
    if (FindFileNoCase(dir, bmp).empty()) {
      *arg = dir + "/" + bmp;
      // One absent picture fails the whole check, even if earlier topologies passed.
      return 61315;
    }
    valid = true;
  }
  return valid ? 0 : 61316;
}

}  // namespace meshpanel
