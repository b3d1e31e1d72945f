// Libraries by name: the name table, one module per file, entries, and the
// loaded file held against writers as the service pack's in-use test sees.
#include "qdwin/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"

using namespace qdwin;

namespace {

// An installation of this test's own whose lib/ holds the test library as
// the Microsoft cluster stand-in and as "tools.dll".
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = qdtest::node_dir("inst");
    ASSERT_TRUE(make_dirs(install_ + "/lib"));
    setenv("QD_INSTALL_DIR", install_.c_str(), 1);
    // These are separate copies of one binary, so the tests can tell one module per file from one
    // module per content: the two files must get different handles.
    ASSERT_TRUE(copy_file(QD_TEST_MODULE, (install_ + "/lib/libmsclusapi.so").c_str(), false));
    ASSERT_TRUE(copy_file(QD_TEST_MODULE, (install_ + "/lib/libtools.so").c_str(), false));
  }
  std::string install_;
};

// library_path works out a path without needing the file: SetUp copies no libMervoxClusApi.so, yet
// its path comes back here, and loading that name fails in MissingAndBrokenLibraries.
TEST_F(Library, NameTable) {
  const std::string lib = install_ + "/lib/";
  EXPECT_EQ(library_path("msclusapi.dll"), lib + "libmsclusapi.so");
  EXPECT_EQ(library_path("MSClusapi.dll"), lib + "libmsclusapi.so");
  EXPECT_EQ(library_path("CLUSAPI.DLL"), lib + "libMervoxClusApi.so");
  // A bare name is put in lower case and gets lib and .so around it, a name already ending in .so
  // gets no prefix, and a drive path is mapped under the instance directory with its case and .dll
  // kept.
  EXPECT_EQ(library_path("Tools"), lib + "libtools.so");
  EXPECT_EQ(library_path("encldrv.so"), lib + "encldrv.so");
  EXPECT_EQ(library_path("C:\\WINNT\\system32\\x.dll"), instance_dir() + "/drive/C/WINNT/system32/x.dll");
  EXPECT_EQ(library_path(""), "");
}

TEST_F(Library, OneModulePerFileAndItsEntries) {
  // Loading the same file again adds a reference, while get_module_handle adds none. Two loads
  // make 2, free_library(b) leaves 1, free_library(a) leaves 0, and the lookup after that gives
  // null.
  hmodule a = load_library("MSClusapi.dll");
  ASSERT_NE(a, nullptr) << get_last_error();
  hmodule b = load_library("msclusapi.dll");
  EXPECT_EQ(a, b);
  EXPECT_EQ(get_module_handle("MSCLUSAPI.DLL"), a);
  auto answer = reinterpret_cast<int (*)()>(get_proc_address(a, "qd_test_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(get_proc_address(a, "SetClusterQuorumResource"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_PROC_NOT_FOUND);

  hmodule other = load_library((install_ + "/lib/libtools.so").c_str());  // by path
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, a);
  EXPECT_EQ(load_library("tools.dll"), other);

  EXPECT_TRUE(free_library(b));
  EXPECT_EQ(get_module_handle("msclusapi.dll"), a);  // one reference left
  EXPECT_TRUE(free_library(a));
  EXPECT_EQ(get_module_handle("msclusapi.dll"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(free_library(a));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  // It was loaded twice, once by path and once by name, so it takes two frees.
  EXPECT_TRUE(free_library(other));
  EXPECT_TRUE(free_library(other));
  EXPECT_EQ(get_proc_address(nullptr, "x"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  // A null module handle stands for the running program, and the lookup through it also reaches
  // the C library's getpid.
  EXPECT_NE(get_proc_address(get_module_handle(nullptr), "getpid"), nullptr);
}

TEST_F(Library, MissingAndBrokenLibraries) {
  EXPECT_EQ(load_library("clusapi.dll"), nullptr);  // not in this installation
  EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(load_library("\\\\NODE9\\C$\\x.dll"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_MOD_NOT_FOUND);
  // The file is opened without sharing, so it has to be closed before the load, which then fails
  // on the 13 bytes of content and not on a sharing conflict.
  fhandle junk = create_file((install_ + "/lib/libjunk.so").c_str(), GENERIC_WRITE, 0, CREATE_NEW, false);
  uint32_t done = 0;
  ASSERT_TRUE(write_file(junk, "not a library", 13, &done));
  close_handle(junk);
  EXPECT_EQ(load_library("junk.dll"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(get_file_attributes((install_ + "/lib/libjunk.so").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(delete_file((install_ + "/lib/libjunk.so").c_str()));  // not held after a failure
}

TEST_F(Library, LoadedFileIsInUse) {
  const std::string file = install_ + "/lib/libmsclusapi.so";
  hmodule m = load_library("msclusapi.dll");
  ASSERT_NE(m, nullptr);
  // The service pack's in-use test: read and write, no sharing.
  EXPECT_EQ(create_file(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, false), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(delete_file(file.c_str()));
  EXPECT_EQ(get_last_error(), ERROR_SHARING_VIOLATION);
  // Reading while sharing reading is compatible with the module's hold, unlike the exclusive open
  // above.
  fhandle reader = create_file(file.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false);
  EXPECT_NE(reader, nullptr);
  close_handle(reader);
  // This drops the only reference, and the same open that failed before now succeeds: the hold
  // ends with the module.
  ASSERT_TRUE(free_library(m));
  fhandle writer = create_file(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, false);
  EXPECT_NE(writer, nullptr);
  close_handle(writer);
}

}  // namespace
