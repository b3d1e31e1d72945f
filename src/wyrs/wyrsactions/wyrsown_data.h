// What the ownership rules read and write of one cluster group: the values
// of the cluster hive's product subtree, the group's common properties in
// the local Microsoft cluster and its replicated ownership record.
//
// The rules (wyrs_failover.h, wyrs_nodelist.h) are written against this
// interface alone, so that every node reaching the same answer from the
// same replicated values can be tested on a table of values; the actions
// hand them the implementation over the machine's action context (local
// hive reads through the Microsoft library, cluster-wide writes through the
// product's cluster API, the entry table's record).
//
// Paths: reads are below the cluster root key and start with "Tallowmere";
// writes are below the product key and start with "State" or "Property".
// Texts in the hive are wide (wchar_t) with their terminators.
//
// An implementation is used on one machine thread at a time.
#pragma once

#include <string>
#include <vector>

#include "qdwin/wintypes.h"

class wyrsown_group_data {
 public:
  virtual ~wyrsown_group_data() = default;

  // The group's UUID text (the group-ownership machine's name, less "rg_").
  virtual std::wstring group_uuid() = 0;
  // This node's number.
  virtual int my_node() = 0;

  // Reads a value of the local hive into data (*size bytes of room): 0, or
  // the Windows error (234 with *size set to what is needed); on an error
  // the first byte of data is 0.
  virtual DWORD read_value(const std::wstring& path, const wchar_t* name, DWORD* type, void* data,
                           DWORD* size) = 0;
  // The names of a key's sub-keys, in enumeration order: 0, or the Windows
  // error of the open or of the enumeration (259, the end, is 0 here).
  virtual DWORD subkeys(const std::wstring& path, std::vector<std::wstring>* names) = 0;
  // Writes a value cluster-wide: 0 or the Windows error.
  virtual DWORD write_value(const std::wstring& path, const wchar_t* name, DWORD type,
                            const void* data, DWORD length) = 0;
  // Deletes a value cluster-wide: 0 or the Windows error.
  virtual DWORD delete_value(const std::wstring& path, const wchar_t* name) = 0;

  // The group's common property list (its control 0x3000059): 0, or the
  // Windows error of the call.
  virtual DWORD group_properties(std::string* list) = 0;

  // The group's ownership record on this node: false when the group is not
  // in sync here.  owner -1 = unowned; synced slots -1 = free.
  virtual bool record(int* owner, int synced[8]) = 0;
};
