// wyqd_fake_clusapi.h: an in-memory cluster registry behind the bound
// Microsoft cluster API pointers (wy_MS<name>), for unit tests of the hive
// helpers and the replication stream without a running clussvc.
//
// wyqd_fake_clusapi binds the ClusterReg pointers, OpenCluster,
// GetClusterKey, GetClusterInformation (cluster_name) and CloseCluster to one tree for its lifetime and sets
// wyqd_ms_cluster and wyqd_ms_cluster_key; its destructor unbinds them all.
// Keys compare without case; values keep their enumeration order of
// creation.  Results follow the registry's: 2 missing, 5 a delete of a key
// with subkeys, 234 a small buffer (the size or characters needed), 259
// past the last item, 6 a closed handle.
//
// Seams: fail(op) is asked before every call by its name ("SetValue",
// "CreateKey", "CloseKey", "OpenKey", "EnumKey", "EnumValue",
// "QueryValue", "DeleteKey"); a non-zero answer is returned instead.
// calls(op) counts the calls; open_handles() the handles not closed.
//
// Threads: one test thread; one instance at a time.
#pragma once

#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wyqd_hive_path.h"
#include "wyqd_ms_api.h"

// Serves the cluster registry calls from an in-memory tree of keys under root, through static
// functions that reach the one instance by self(). The constructor publishes the instance, binds
// the pointers and opens the root key; the code under test then calls through the pointers while
// the test seeds and reads the same tree with find, make and the put helpers. A handle stores a
// path, not a key, so a call passes enter (count, injected failure), then live (is the handle
// known), then resolve (walk the path again) before it uses a key. The cluster-level calls skip
// enter.
struct wyqd_fake_clusapi {
  struct ci_less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      // Folding case here makes "Nodes" and "NODES" one map entry, which keeps the spelling it was
      // created with. It also makes EnumKey return subkeys in sorted order, not in order of
      // creation.
      return wcscasecmp(a.c_str(), b.c_str()) < 0;
    }
  };
  struct value {
    std::wstring name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };
  struct key {
    std::map<std::wstring, std::unique_ptr<key>, ci_less> subs;
    // A vector, because EnumValue indexes it directly. Overwriting a value leaves it in its place;
    // deleting one moves the later values down by one index.
    std::vector<value> values;
  };
  struct handle {
    // Component names from the root, empty for the root key itself. A path instead of a key
    // pointer lets a handle outlive its key: later calls get 1018 rather than touching freed
    // memory.
    std::vector<std::wstring> path;
  };

  key root;
  std::wstring cluster_name = L"FAKECLUSTER";  // GetClusterInformation's name
  // Owns the handles, keyed by the same pointer that callers hold as an HKEY, so a handle can be
  // checked by lookup without reading through it.
  std::map<handle*, std::unique_ptr<handle>> handles;
  std::map<std::string, int> counts;
  // Left empty, no call is failed. DeleteValue and QueryInfoKey ask it too, under those names.
  std::function<uint32_t(const char* op)> fail;

  // The bound pointers are plain C functions with no object argument, so the instance has to be
  // found through this static.
  static wyqd_fake_clusapi*& self() {
    static wyqd_fake_clusapi* s = nullptr;
    return s;
  }

  wyqd_fake_clusapi() {
    // Must come first: GetClusterKey below stores its handle through self().
    self() = this;
    wy_MSClusterRegOpenKey = &OpenKey;
    wy_MSClusterRegCreateKey = &CreateKey;
    wy_MSClusterRegCloseKey = &CloseKey;
    wy_MSClusterRegEnumKey = &EnumKey;
    wy_MSClusterRegEnumValue = &EnumValue;
    wy_MSClusterRegQueryValue = &QueryValue;
    wy_MSClusterRegSetValue = &SetValue;
    wy_MSClusterRegDeleteKey = &DeleteKey;
    wy_MSClusterRegDeleteValue = &DeleteValue;
    wy_MSClusterRegQueryInfoKey = &QueryInfoKey;
    wy_MSOpenCluster = &OpenCluster;
    wy_MSCloseCluster = &CloseCluster;
    wy_MSGetClusterKey = &GetClusterKey;
    wy_MSGetClusterInformation = &GetClusterInformation;
    wyqd_ms_cluster = OpenCluster(nullptr);
    // This handle is the one that open_handles() leaves out, so it has to stay open for that count
    // to hold.
    wyqd_ms_cluster_key = GetClusterKey(wyqd_ms_cluster, qdwin::KEY_ALL_ACCESS);
  }
  ~wyqd_fake_clusapi() {
    wy_MSClusterRegOpenKey = nullptr;
    wy_MSClusterRegCreateKey = nullptr;
    wy_MSClusterRegCloseKey = nullptr;
    wy_MSClusterRegEnumKey = nullptr;
    wy_MSClusterRegEnumValue = nullptr;
    wy_MSClusterRegQueryValue = nullptr;
    wy_MSClusterRegSetValue = nullptr;
    wy_MSClusterRegDeleteKey = nullptr;
    wy_MSClusterRegDeleteValue = nullptr;
    wy_MSClusterRegQueryInfoKey = nullptr;
    wy_MSOpenCluster = nullptr;
    wy_MSCloseCluster = nullptr;
    wy_MSGetClusterKey = nullptr;
    wy_MSGetClusterInformation = nullptr;
    wyqd_ms_cluster = nullptr;
    wyqd_ms_cluster_key = nullptr;
    // Handles still open are freed with the map after this body, so no HKEY may be used past the
    // fake's lifetime.
    self() = nullptr;
  }
  wyqd_fake_clusapi(const wyqd_fake_clusapi&) = delete;
  wyqd_fake_clusapi& operator=(const wyqd_fake_clusapi&) = delete;

  int calls(const std::string& op) const {
    // Looks up without inserting, so an operation that was not called reads as 0.
    auto it = counts.find(op);
    return it == counts.end() ? 0 : it->second;
  }
  // Handles still open besides the root key.
  size_t open_handles() const { return handles.size() - 1; }

  // Test access by path ("" the root); null when missing.
  key* find(const std::wstring& path) {
    key* k = &root;
    for (const auto& part : split(path)) {
      auto it = k->subs.find(part);
      // The pointer returned is into the live tree: it goes stale once the key is deleted.
      if (it == k->subs.end()) return nullptr;
      k = it->second.get();
    }
    return k;
  }
  key& make(const std::wstring& path) {
    key* k = &root;
    for (const auto& part : split(path)) {
      // Creates each missing level on the way. Keys are held by unique_ptr, so the reference
      // returned survives later insertions beside it and ends only with the key's deletion.
      auto& slot = k->subs[part];
      if (!slot) slot = std::make_unique<key>();
      k = slot.get();
    }
    return *k;
  }
  static value* find_value(key& k, const std::wstring& name) {
    // A linear search that ignores case; the unnamed default value is found under the empty name.
    // The pointer is good only until the values vector next grows or shrinks.
    for (auto& v : k.values)
      if (wcscasecmp(v.name.c_str(), name.c_str()) == 0) return &v;
    return nullptr;
  }
  void put(const std::wstring& path, const std::wstring& name, uint32_t type,
           std::vector<uint8_t> data) {
    key& k = make(path);
    // An existing value is changed in place, so it keeps its enumeration index and its first
    // spelling.
    if (value* v = find_value(k, name)) {
      v->type = type;
      v->data = std::move(data);
    } else {
      k.values.push_back({name, type, std::move(data)});
    }
  }
  void put_sz(const std::wstring& path, const std::wstring& name, const std::wstring& text,
              uint32_t type = qdwin::REG_SZ) {
    // The extra character is the stored terminator: "ab" takes 3 * sizeof(wchar_t) bytes. The
    // buffer starts as zeros, so only the text itself is copied.
    std::vector<uint8_t> d((text.size() + 1) * sizeof(wchar_t), 0);
    memcpy(d.data(), text.c_str(), text.size() * sizeof(wchar_t));
    put(path, name, type, std::move(d));
  }
  void put_dword(const std::wstring& path, const std::wstring& name, uint32_t v) {
    std::vector<uint8_t> d(4);
    memcpy(d.data(), &v, 4);
    put(path, name, qdwin::REG_DWORD, std::move(d));
  }

  // Test helpers and bound functions share this splitter, so a path names the same key to both.
  static std::vector<std::wstring> split(const std::wstring& path) { return wyqd_path_components(path); }

 private:
  static uint32_t enter(const char* op) {
    auto* s = self();
    // Counted before fail is asked, so calls() includes the calls that were made to fail.
    ++s->counts[op];
    return s->fail ? s->fail(op) : 0;
  }
  static handle* live(qdwin::HKEY h) {
    auto* s = self();
    auto* hp = reinterpret_cast<handle*>(h);
    // Only compares the pointer with the map's keys, so a closed or null handle is refused without
    // being dereferenced.
    return s->handles.count(hp) ? hp : nullptr;
  }
  static key* resolve(handle* h) {
    key* k = &self()->root;
    for (const auto& part : h->path) {
      auto it = k->subs.find(part);
      // Null means the key was deleted after the handle was opened; callers turn it into 1018. If
      // the same path is created again, the old handle works again.
      if (it == k->subs.end()) return nullptr;
      k = it->second.get();
    }
    return k;
  }
  static qdwin::HKEY new_handle(std::vector<std::wstring> path) {
    auto h = std::make_unique<handle>();
    h->path = std::move(path);
    handle* raw = h.get();
    self()->handles[raw] = std::move(h);
    return reinterpret_cast<qdwin::HKEY>(raw);
  }
  static qdwin::LONG open_or_create(qdwin::HKEY k, qdwin::LPCWSTR subkey, bool create,
                                    qdwin::HKEY* result, qdwin::LPDWORD disposition) {
    handle* h = live(k);
    if (!h || !result) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    std::vector<std::wstring> path = h->path;
    bool made = false;
    // A null or empty subkey gives no parts, so the result is a second handle to the same key,
    // with disposition 2.
    for (const auto& part : split(subkey ? subkey : L"")) {
      auto it = at->subs.find(part);
      if (it == at->subs.end()) {
        // The new handle is made only after the whole walk, so a failed open leaves neither a
        // handle nor a changed result.
        if (!create) return 2;
        auto& slot = at->subs[part];
        slot = std::make_unique<key>();
        // Below a new key everything is new too, so made tells whether the last component was
        // created: with A present, creating A\B\C makes both B and C and reports 1.
        made = true;
        it = at->subs.find(part);
      }
      at = it->second.get();
      // Takes the spelling stored in the tree, not the caller's.
      path.push_back(it->first);
    }
    if (disposition) *disposition = made ? 1 : 2;
    *result = new_handle(std::move(path));
    return 0;
  }

  static qdwin::LONG OpenKey(qdwin::HKEY k, qdwin::LPCWSTR subkey, qdwin::REGSAM, qdwin::HKEY* result) {
    if (uint32_t rc = enter("OpenKey")) return static_cast<qdwin::LONG>(rc);
    return open_or_create(k, subkey, false, result, nullptr);
  }
  static qdwin::LONG CreateKey(qdwin::HKEY k, qdwin::LPCWSTR subkey, qdwin::DWORD, qdwin::REGSAM,
                               const void*, qdwin::HKEY* result, qdwin::LPDWORD disposition) {
    if (uint32_t rc = enter("CreateKey")) return static_cast<qdwin::LONG>(rc);
    return open_or_create(k, subkey, true, result, disposition);
  }
  static qdwin::LONG CloseKey(qdwin::HKEY k) {
    // An injected failure returns before the erase, so the handle stays open and still counts in
    // open_handles().
    if (uint32_t rc = enter("CloseKey")) return static_cast<qdwin::LONG>(rc);
    handle* h = live(k);
    if (!h) return 6;
    self()->handles.erase(h);
    return 0;
  }
  static qdwin::LONG EnumKey(qdwin::HKEY k, qdwin::DWORD index, qdwin::LPWSTR name,
                             qdwin::LPDWORD chars, qdwin::FILETIME*) {
    if (uint32_t rc = enter("EnumKey")) return static_cast<qdwin::LONG>(rc);
    handle* h = live(k);
    if (!h || !chars) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    if (index >= at->subs.size()) return 259;
    auto it = at->subs.begin();
    // The index is a position in the current sorted map, so creating or deleting subkeys between
    // calls shifts it.
    std::advance(it, index);
    // Room for the terminator is required, but the count reported leaves it out. For "Nodes",
    // *chars of 5 gives 234 and stays 5; *chars of 6 succeeds and comes back as 5. A caller that
    // retries must add one.
    if (it->first.size() + 1 > *chars) {
      *chars = static_cast<qdwin::DWORD>(it->first.size());
      return 234;
    }
    wmemcpy(name, it->first.c_str(), it->first.size() + 1);
    *chars = static_cast<qdwin::DWORD>(it->first.size());
    return 0;
  }
  static qdwin::DWORD EnumValue(qdwin::HKEY k, qdwin::DWORD index, qdwin::LPWSTR name,
                                qdwin::LPDWORD chars, qdwin::LPDWORD type, qdwin::BYTE* data,
                                qdwin::LPDWORD size) {
    if (uint32_t rc = enter("EnumValue")) return rc;
    handle* h = live(k);
    if (!h || !chars) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    if (index >= at->values.size()) return 259;
    const value& v = at->values[index];
    // Decided before the counts below are overwritten. A null data only asks for the size and
    // cannot make the buffer small.
    bool small = v.name.size() + 1 > *chars || (size && data && v.data.size() > *size);
    *chars = static_cast<qdwin::DWORD>(v.name.size());
    // Lengths and type are filled in even when 234 follows, so one failed call tells the caller
    // both sizes; name and data are then left untouched.
    if (size) *size = static_cast<qdwin::DWORD>(v.data.size());
    if (type) *type = v.type;
    if (small) return 234;
    wmemcpy(name, v.name.c_str(), v.name.size() + 1);
    if (data && !v.data.empty()) memcpy(data, v.data.data(), v.data.size());
    return 0;
  }
  static qdwin::LONG QueryValue(qdwin::HKEY k, qdwin::LPCWSTR name, qdwin::LPDWORD type,
                                qdwin::BYTE* data, qdwin::LPDWORD size) {
    if (uint32_t rc = enter("QueryValue")) return static_cast<qdwin::LONG>(rc);
    handle* h = live(k);
    if (!h) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    value* v = find_value(*at, name ? name : L"");
    if (!v) return 2;
    if (type) *type = v->type;
    if (!size) return 0;
    // Saved first, because *size is about to become the stored length and the room check needs the
    // caller's figure.
    qdwin::DWORD room = *size;
    *size = static_cast<qdwin::DWORD>(v->data.size());
    // A call without a buffer is a size query and succeeds, where a buffer that is too small gets
    // 234.
    if (!data) return 0;
    if (v->data.size() > room) return 234;
    if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
    return 0;
  }
  static qdwin::DWORD SetValue(qdwin::HKEY k, qdwin::LPCWSTR name, qdwin::DWORD type,
                               const qdwin::BYTE* data, qdwin::DWORD size) {
    if (uint32_t rc = enter("SetValue")) return rc;
    handle* h = live(k);
    if (!h) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    // Null data stores an empty value whatever size says.
    std::vector<uint8_t> d(data, data + (data ? size : 0));
    if (value* v = find_value(*at, name ? name : L"")) {
      v->type = type;
      v->data = std::move(d);
    } else {
      at->values.push_back({name ? name : L"", type, std::move(d)});
    }
    return 0;
  }
  static qdwin::LONG DeleteKey(qdwin::HKEY k, qdwin::LPCWSTR subkey) {
    if (uint32_t rc = enter("DeleteKey")) return static_cast<qdwin::LONG>(rc);
    handle* h = live(k);
    if (!h) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    auto parts = split(subkey ? subkey : L"");
    // The key behind the handle cannot delete itself; a subkey has to be named.
    if (parts.empty()) return 87;
    // Walks to the parent of the last component, since the erase has to happen in the parent's
    // map.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = at->subs.find(parts[i]);
      if (it == at->subs.end()) return 2;
      at = it->second.get();
    }
    auto it = at->subs.find(parts.back());
    if (it == at->subs.end()) return 2;
    if (!it->second->subs.empty()) return 5;
    // Frees the key with its values. Handles to it stay in the map and must still be closed.
    at->subs.erase(it);
    return 0;
  }
  static qdwin::DWORD DeleteValue(qdwin::HKEY k, qdwin::LPCWSTR name) {
    if (uint32_t rc = enter("DeleteValue")) return rc;
    handle* h = live(k);
    if (!h) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    for (auto it = at->values.begin(); it != at->values.end(); ++it)
      if (wcscasecmp(it->name.c_str(), name ? name : L"") == 0) {
        at->values.erase(it);
        // Returns at once, because the erase has invalidated the iterator.
        return 0;
      }
    return 2;
  }
  static qdwin::LONG QueryInfoKey(qdwin::HKEY k, qdwin::LPDWORD subkeys, qdwin::LPDWORD,
                                  qdwin::LPDWORD values, qdwin::LPDWORD, qdwin::LPDWORD,
                                  qdwin::LPDWORD, qdwin::FILETIME*) {
    if (uint32_t rc = enter("QueryInfoKey")) return static_cast<qdwin::LONG>(rc);
    handle* h = live(k);
    if (!h) return 6;
    key* at = resolve(h);
    if (!at) return 1018;
    // Only the two counts are filled in; the length and time outputs are left as the caller set
    // them.
    if (subkeys) *subkeys = static_cast<qdwin::DWORD>(at->subs.size());
    if (values) *values = static_cast<qdwin::DWORD>(at->values.size());
    return 0;
  }
  static qdwin::HCLUSTER OpenCluster(qdwin::LPCWSTR) {
    // A constant non-null token; the functions here that take a cluster handle ignore it.
    return reinterpret_cast<qdwin::HCLUSTER>(uintptr_t(0x5151));
  }
  static qdwin::BOOL CloseCluster(qdwin::HCLUSTER) { return 1; }
  static qdwin::DWORD GetClusterInformation(qdwin::HCLUSTER, qdwin::LPWSTR name,
                                           qdwin::LPDWORD chars, qdwin::LPCLUSTERVERSIONINFO) {
    const std::wstring& n = self()->cluster_name;
    if (!chars) return 87;
    // Counts as EnumKey does: the 11 characters of FAKECLUSTER need *chars of at least 12, and 11
    // is reported.
    if (n.size() + 1 > *chars) {
      *chars = static_cast<qdwin::DWORD>(n.size());
      return 234;
    }
    wmemcpy(name, n.c_str(), n.size() + 1);
    *chars = static_cast<qdwin::DWORD>(n.size());
    return 0;
  }
  static qdwin::HKEY GetClusterKey(qdwin::HCLUSTER, qdwin::REGSAM) { return new_handle({}); }
};
