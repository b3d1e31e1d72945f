// wyqd_cluster_hive.h: the cluster hive's keys and values, and the object
// names and uuids, as the request families reach them.
//
// Every key path is relative to the cluster root key wyqd_ms_cluster_key
// (wyqd_ms_api.h): components separated by one backslash, no leading
// backslash, "" the root itself.  Each helper opens what it needs through
// the bound Microsoft cluster API, does one thing and closes what it
// opened.  Results: 0, the Microsoft function's Windows code (2 missing,
// 234 more data with the size needed, 259 no more items), or
// WYQD_RC_MS_API_NULL (0x206E0000) when a function it needs is not bound.
// Blocks that a helper hands out are freed with wyqd_cluster_value_free.
//
// Also here: the text conversions between the request's UTF-16 values and
// the Microsoft API's wide text.
//
// Threads: any thread; the helpers keep no state (the bound pointers and
// the root key are only read).
#pragma once

#include <stdint.h>

#include <string>

#include "qdgl_input.h"
#include "qdgl_ntarray.h"
#include "qdgl_value.h"
#include "qdwin/cluster.h"
#include "wyqd_utf16.h"  // wyqd_wide of a UTF-16 text

// UTF-16 (the requests' UNI) and wide text.
std::wstring wyqd_wide(const qdgl_value& v);  // "" unless a UNI value
std::wstring wyqd_wide(const qdgl_ntarray_of<unsigned short, 0>& uni);
qdgl_ntarray_of<unsigned short, 0> wyqd_uni(const std::wstring& w);
qdgl_value wyqd_uni_value(const std::wstring& w);
std::string wyqd_narrow(const std::wstring& w);  // UTF-8
// The next request value as wide text or an integer; a value of another
// kind throws the value's cast exception.
std::wstring wyqd_read_uni(qdgl_input& in);
int wyqd_read_int(qdgl_input& in);

uint32_t wyqd_cluster_key_get(const wchar_t* path, uint32_t access, qdwin::HKEY* key);
uint32_t wyqd_cluster_key_get_free(qdwin::HKEY key);
uint32_t wyqd_cluster_key_subkey_count(qdwin::HKEY key, uint32_t* count);

uint32_t wyqd_cluster_value_get(const wchar_t* path, uint32_t access, const wchar_t* name,
                                uint32_t* type, void* data, uint32_t* size);
// Any size: the data in a block (594 bytes first, then the size asked).
uint32_t wyqd_cluster_value_get_any(const wchar_t* path, uint32_t access, const wchar_t* name,
                                    uint32_t* type, void** data, uint32_t* size);
// *equal 1 when the value is REG_SZ and its text is text exactly.
uint32_t wyqd_cluster_value_equals_sz(const wchar_t* path, const wchar_t* name,
                                      const wchar_t* text, int* equal);
// A string value holding an object uuid, as that object's name;
// 0x20000000 when the value is missing or not a string.
uint32_t wyqd_cluster_value_uuid_to_name(const wchar_t* path, const wchar_t* name, uint32_t kind,
                                         wchar_t* buffer, uint32_t* size);
uint32_t wyqd_cluster_value_set(const wchar_t* path, const wchar_t* name, uint32_t access,
                                uint32_t type, const void* data, uint32_t size);
uint32_t wyqd_cluster_key_create(const wchar_t* parent, uint32_t parent_access,
                                 const wchar_t* subkey, uint32_t options, uint32_t access,
                                 const void* security, wchar_t** new_path, uint32_t* disposition);
uint32_t wyqd_cluster_value_free(void* block);
// Creates (or opens) path below the root, sets one value in it, closes it.
uint32_t wyqd_cluster_key_create_value_set(const wchar_t* path, uint32_t options, uint32_t access,
                                           const void* security, const wchar_t* name,
                                           uint32_t type, const void* data, uint32_t size);
// Deletes parent\name with its subkeys, deepest first; the result is the
// key's own delete (2 for a key that does not exist).
uint32_t wyqd_cluster_key_delete_tree(const wchar_t* parent, const wchar_t* name);
// Copies the values and subkeys of source into the existing target, at
// every depth.  Names and data of any size are copied (the buffers grow on
// 234); the first error of a value, an open, a create or a level is the
// result and ends the copy.
uint32_t wyqd_cluster_key_copy(const wchar_t* source, const wchar_t* target);
uint32_t wyqd_cluster_key_copy_values(qdwin::HKEY target, qdwin::HKEY source);
// One level and its subkeys, with buffer (chars characters) for subkey
// names (a longer name gets a block of its own).
uint32_t wyqd_cluster_key_copy_tree(qdwin::HKEY target, qdwin::HKEY source, wchar_t* buffer,
                                    uint32_t chars);
uint32_t wyqd_cluster_key_delete(const wchar_t* parent, const wchar_t* subkey, uint32_t access);
uint32_t wyqd_cluster_value_delete(const wchar_t* path, uint32_t access, const wchar_t* name);
uint32_t wyqd_cluster_key_set_security(const wchar_t* path, uint32_t access, uint32_t information,
                                       const void* descriptor);
uint32_t wyqd_cluster_key_get_security(const wchar_t* path, uint32_t access, uint32_t information,
                                       void* descriptor, uint32_t* size);
uint32_t wyqd_cluster_key_queryinfo(const wchar_t* path, uint32_t access, uint32_t* subkeys,
                                    uint32_t* max_subkey, uint32_t* values, uint32_t* max_value_name,
                                    uint32_t* max_value_data, uint32_t* security,
                                    qdwin::FILETIME* last_write);
uint32_t wyqd_cluster_key_enum(const wchar_t* path, uint32_t access, uint32_t index, wchar_t* name,
                               uint32_t* chars, qdwin::FILETIME* last_write);
uint32_t wyqd_cluster_value_enum(const wchar_t* path, uint32_t access, uint32_t index, wchar_t* name,
                                 uint32_t* chars, uint32_t* type, void* data, uint32_t* size);
uint32_t wyqd_cluster_subkey_enum(qdwin::HKEY key, uint32_t index, wchar_t* name, uint32_t* chars);
// The name in a block of 260 characters (grown when longer), *chars its
// length without the terminator.
uint32_t wyqd_cluster_subkey_enum_alloc(qdwin::HKEY key, uint32_t index, wchar_t** name,
                                        uint32_t* chars);

// The product uuid's object name and back (uuid type 1), in a block.
uint32_t wyqd_cluster_uuid_to_name(const wchar_t* uuid, uint32_t kind, wchar_t** name);
uint32_t wyqd_cluster_name_to_uuid(const wchar_t* name, uint32_t kind, wchar_t** uuid);
// The resource of that product uuid opened in MSCS; null with the last
// error set to the mapping's or the open's code.
qdwin::HRESOURCE wyqd_cluster_resource_open_by_uuid(const wchar_t* uuid);
