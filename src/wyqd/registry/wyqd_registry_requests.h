// wyqd_registry_requests.h: the registry family's five writes as types, the
// one definition of their arguments for both ends: the cluster API library
// writes them (wyqd_registry_api.cpp), every node's voter reads them and
// writes them again into its vote for the worker (wyqd_registry_voter.cpp).
//
// Each type lists its fields once, in wire order, in fields(self, visitor);
// wyqd_request_write and wyqd_request_read run that list with a writer or a
// reader.  Wire kinds: uni (a UTF-16 text value), i32 (an INT value), bin
// (a BIN value), bin_if (a BIN value present only when its condition, read
// before it, holds).
//
//   type                         command                       fields
//   wyqd_reg_set_value           CLUSTER_REG_SET_VALUE         path access name type data
//   wyqd_reg_create_key          CLUSTER_REG_CREATE_KEY        path access subkey options desired
//                                                              sd_size [sd when sd_size != 0]
//   wyqd_reg_delete_key          CLUSTER_REG_DELETE_KEY        path access subkey
//   wyqd_reg_delete_value        CLUSTER_REG_DELETE_VALUE      path access name
//   wyqd_reg_set_key_security    CLUSTER_REG_SET_KEY_SECURITY  path access information sd
//
// path is the key's path below the cluster root, access the mask the key
// was opened with.  A reader throws (qdgl's cast exceptions) when a value
// is of another kind, as the hand-written reads did.
//
// Threads: any; the types are values.
#pragma once

#include <string>
#include <vector>

#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"
#include "wyqd_requests.h"
#include "wyqd_utf16.h"

struct wyqd_reg_set_value {
  static constexpr int command = WYQD_CMD_CLUSTER_REG_SET_VALUE;
  std::wstring path{};
  int access = 0;
  std::wstring name{};
  int type = 0;
  std::vector<unsigned char> data{};
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v.uni(s.path);
    v.i32(s.access);
    v.uni(s.name);
    v.i32(s.type);
    v.bin(s.data);
  }
};

struct wyqd_reg_create_key {
  static constexpr int command = WYQD_CMD_CLUSTER_REG_CREATE_KEY;
  std::wstring path{};
  int access = 0;
  std::wstring subkey{};
  int options = 0, desired = 0, sd_size = 0;
  std::vector<unsigned char> sd{};
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v.uni(s.path);
    v.i32(s.access);
    v.uni(s.subkey);
    v.i32(s.options);
    v.i32(s.desired);
    v.i32(s.sd_size);
    v.bin_if(s.sd_size != 0, s.sd);
  }
};

struct wyqd_reg_delete_key {
  static constexpr int command = WYQD_CMD_CLUSTER_REG_DELETE_KEY;
  std::wstring path{};
  int access = 0;
  std::wstring subkey{};
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v.uni(s.path);
    v.i32(s.access);
    v.uni(s.subkey);
  }
};

struct wyqd_reg_delete_value {
  static constexpr int command = WYQD_CMD_CLUSTER_REG_DELETE_VALUE;
  std::wstring path{};
  int access = 0;
  std::wstring name{};
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v.uni(s.path);
    v.i32(s.access);
    v.uni(s.name);
  }
};

struct wyqd_reg_set_key_security {
  static constexpr int command = WYQD_CMD_CLUSTER_REG_SET_KEY_SECURITY;
  std::wstring path{};
  int access = 0;
  int information = 0;
  std::vector<unsigned char> sd{};
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v.uni(s.path);
    v.i32(s.access);
    v.i32(s.information);
    v.bin(s.sd);
  }
};

// The visitors.
struct wyqd_request_writer {
  qdgl_output& out;
  void uni(const std::wstring& s) {
    out << qdgl_value(qdgl_ntarray_of<unsigned short, 0>(wyqd_utf16(s.c_str()).c_str()));
  }
  void i32(int v) { out << v; }
  void bin(const std::vector<unsigned char>& b) {
    out << qdgl_value(
        qdgl_refcounted_vector_of<unsigned char>(b.data(), static_cast<int>(b.size())));
  }
  void bin_if(bool present, const std::vector<unsigned char>& b) {
    if (present) bin(b);
  }
};

struct wyqd_request_reader {
  qdgl_input& in;
  qdgl_value next() {
    qdgl_value v;
    in >> v;
    return v;
  }
  void uni(std::wstring& s) { s = wyqd_wide(next().as_unicharp()); }
  void i32(int& v) { v = next().as_int(); }
  void bin(std::vector<unsigned char>& b) {
    const qdgl_value v = next();
    const auto& bytes = v.as_bin();  // throws unless BIN
    const unsigned char* p = bytes;
    b.assign(p, p + bytes.length());
  }
  void bin_if(bool present, std::vector<unsigned char>& b) {
    if (present) bin(b);
  }
};

template <class Request>
void wyqd_request_write(qdgl_output& out, const Request& r) {
  wyqd_request_writer w{out};
  Request::fields(r, w);
}

template <class Request>
Request wyqd_request_read(qdgl_input& in) {
  Request r;
  wyqd_request_reader rd{in};
  Request::fields(r, rd);
  return r;
}
