// A group's data as a table of hive values, for the ownership rules' tests:
// reads, writes and deletes go to one map (writes land at once, as after
// the cluster service's vote), key enumeration lists the keys below a path.
#pragma once

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "wyrsown_data.h"

// Stands in for the hive behind wyrsown_group_data, so that ownership rules can run against values
// held in memory. A test first fills the map through the setup methods and the public fields, then
// hands the object to the code under test, which reaches the same map through the overrides. Setup
// and read paths start at the cluster root, while write_value and delete_value take paths below it
// and put "Tallowmere\" in front. Results written by the rules can therefore be checked with get,
// get_dword or has under the full path.
class fake_group : public wyrsown_group_data {
 public:
  explicit fake_group(std::wstring uuid = L"{G1}", int me = 1) : uuid_(std::move(uuid)), me_(me) {}

  // Wide text with its terminator, and multi-strings, as the hive holds them.
  static std::string wide(const std::wstring& s) {
    return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * sizeof(wchar_t));
  }
  // Each item keeps its own terminator and an empty string closes the list: {"1", "2"} becomes
  // five wide characters, 1, 0, 2, 0, 0. An empty list is a single terminator.
  static std::string multi(const std::vector<std::wstring>& items) {
    std::string out;
    for (const auto& i : items) out += wide(i);
    return out + wide(L"");
  }
  static std::string dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

  // Sets a value; path from the cluster root ("Tallowmere\...").
  void set(const std::wstring& path, const std::wstring& name, DWORD type, const std::string& data) {
    values_[key(path, name)] = {type, data};
  }
  void set_dword(const std::wstring& path, const std::wstring& name, DWORD v) { set(path, name, REG_DWORD, dword(v)); }
  void erase(const std::wstring& path, const std::wstring& name) { values_.erase(key(path, name)); }
  bool has(const std::wstring& path, const std::wstring& name) const { return values_.count(key(path, name)) > 0; }
  // A missing value and one with empty data both give an empty string; has tells them apart.
  std::string get(const std::wstring& path, const std::wstring& name) const {
    auto it = values_.find(key(path, name));
    return it == values_.end() ? std::string() : it->second.data;
  }
  DWORD get_dword(const std::wstring& path, const std::wstring& name) const {
    std::string d = get(path, name);
    DWORD v = 0;
    // Data of any other length leaves 0, the same result as a missing value; the stored type is
    // not looked at.
    if (d.size() == sizeof v) memcpy(&v, d.data(), sizeof v);
    return v;
  }

  // Configured nodes (Property\Nodes keys) with their State values
  // (state < 0: no State value).
  void node(int n, int state) {
    std::wstring k = L"Tallowmere\\Property\\Nodes\\" + std::to_wstring(n);
    // A repeated call for the same node changes only its State, so subkeys lists each node once,
    // in order of first mention.
    if (std::find(node_keys_.begin(), node_keys_.end(), std::to_wstring(n)) == node_keys_.end())
      node_keys_.push_back(std::to_wstring(n));
    if (state >= 0) set_dword(L"Tallowmere\\State\\Nodes\\" + std::to_wstring(n), L"State", state);
    else erase(L"Tallowmere\\State\\Nodes\\" + std::to_wstring(n), L"State");
  }
  void preferred(const std::vector<std::wstring>& nodes) {
    set(L"Tallowmere\\Property\\Groups\\" + uuid_, L"PreferredOwners", REG_MULTI_SZ, multi(nodes));
  }
  void contains(const std::vector<std::wstring>& resources) {
    set(L"Tallowmere\\Property\\Groups\\" + uuid_, L"Contains", REG_MULTI_SZ, multi(resources));
  }
  void possible(const std::wstring& resource, const std::vector<std::wstring>& nodes) {
    set(L"Tallowmere\\Property\\Resources\\" + resource, L"PossibleOwners", REG_MULTI_SZ, multi(nodes));
  }
  void last_owner(const std::wstring& n) {
    set(L"Tallowmere\\State\\Groups\\" + uuid_, L"LastOwner", REG_SZ, wide(n));
  }
  std::wstring state_path() const { return L"Tallowmere\\State\\Groups\\" + uuid_; }

  std::string properties;      // the group's common property list
  DWORD properties_rc = 0;
  bool in_sync = true;
  int owner = -1;
  int synced[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  // Counts calls of write_value and delete_value, including deletes that find nothing; set and
  // erase leave it alone.
  int writes = 0;

  std::wstring group_uuid() override { return uuid_; }
  int my_node() override { return me_; }

  DWORD read_value(const std::wstring& path, const wchar_t* name, DWORD* type, void* data,
                   DWORD* size) override {
    auto it = values_.find(key(path, name));
    if (it == values_.end()) {
      // A miss leaves type and size as they were and only empties the buffer, if it has room for a
      // byte.
      if (*size) static_cast<char*>(data)[0] = 0;
      return 2;
    }
    *type = it->second.type;
    // The type is already set here, and size comes back as the length needed, so a caller can
    // retry with a larger buffer.
    if (it->second.data.size() > *size) {
      *size = static_cast<DWORD>(it->second.data.size());
      if (*size) static_cast<char*>(data)[0] = 0;
      return 234;
    }
    memcpy(data, it->second.data.data(), it->second.data.size());
    *size = static_cast<DWORD>(it->second.data.size());
    return 0;
  }
  DWORD subkeys(const std::wstring& path, std::vector<std::wstring>* names) override {
    // Only the Nodes key can be enumerated, from the list node() keeps; a value set below that
    // path adds no key here.
    if (fold(path) != fold(L"Tallowmere\\Property\\Nodes")) return 2;
    *names = node_keys_;
    return 0;
  }
  DWORD write_value(const std::wstring& path, const wchar_t* name, DWORD type, const void* data,
                    DWORD length) override {
    ++writes;
    set(L"Tallowmere\\" + path, name, type, std::string(static_cast<const char*>(data), length));
    return 0;
  }
  DWORD delete_value(const std::wstring& path, const wchar_t* name) override {
    ++writes;
    return values_.erase(key(L"Tallowmere\\" + path, name)) ? 0 : 2;
  }
  DWORD group_properties(std::string* list) override {
    *list = properties;
    return properties_rc;
  }
  bool record(int* o, int s[8]) override {
    // Out of sync, both outputs stay untouched.
    if (!in_sync) return false;
    *o = owner;
    std::copy(synced, synced + 8, s);
    return true;
  }

 private:
  struct value {
    DWORD type;
    std::string data;
  };
  static std::wstring fold(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
  }
  // Folding both parts makes lookups ignore case, as the registry does; the bar keeps path "a"
  // with name "bc" apart from "ab" with "c".
  static std::wstring key(const std::wstring& path, const std::wstring& name) { return fold(path) + L"|" + fold(name); }

  std::wstring uuid_;
  int me_;
  std::map<std::wstring, value> values_;
  std::vector<std::wstring> node_keys_;
};
