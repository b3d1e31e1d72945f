// The console's per-user settings (below HKEY_CURRENT_USER the key
// Software, <title>, <title>, <section>; title = string 57344), its language, its topology
// directory and the start-up topology check.
//
// Threads: the main thread.  Registry failures (no node server, a missing
// key) give the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace meshpanel {

inline constexpr const char* kDisplaySection = "DISPLAY_SECTION";
inline constexpr const char* kSubnetSection = "SUBNET_SECTION";

// REG_DWORD and REG_SZ values of a section; the default when absent.
uint32_t GetProfileInt(const char* section, const char* value, uint32_t fallback);
bool WriteProfileInt(const char* section, const char* value, uint32_t data);
std::string GetProfileString(const char* section, const char* value, const std::string& fallback);
bool WriteProfileString(const char* section, const char* value, const std::string& data);

// The settings of the table, with their defaults.
uint32_t LanguageSetting();        // LANGUAGE, 0
uint32_t NodeViewType();           // NODE_VIEW_TYPE, 17
uint32_t CommandViewType();        // COMMAND_VIEW_TYPE, 0
uint32_t TraceSetting();           // TRACE, 0
uint32_t HelloDelay();             // HELLO_DELAY, 120
std::vector<std::string> IpSubnets();    // NB_IP_SUBNET and IP_SUBNETn
std::vector<std::string> HostSubnets();  // NB_HOSTNAME_SUBNET and HOSTNAME_SUBNETn
bool SetDiscoverySettings(uint32_t hello_delay, const std::vector<std::string>& addresses,
                          const std::vector<std::string>& hosts);

// The system's default language: the primary language of LC_ALL,
// LC_MESSAGES or LANG (the first set): de 7, en 9, es 10, fr 12, it 16,
// ja 17; 9 otherwise.
int SystemLanguage();
// LANGUAGE when set and nonzero, else the system's.
int ConsoleLanguage();

// The directory of the running executable and "top" ("" when the path
// cannot be had).
std::string TopologyDirectory();

// The start-up check: 0 when the console may start, else the message id
// (61314, 61315, 61316) with its argument in *arg.
uint32_t CheckTopologies(std::string* arg);

}  // namespace meshpanel
