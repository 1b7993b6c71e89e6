// A fresh store directory per test, the library pointed at it, and ways to
// look at the directory as a user sees it.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelv.h"
#include "kelv_file_store.h"

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// The entries of a directory, without "." and "..".
std::set<std::string> entries(const std::string &dir);

// A valid blob of the scope holding settings/k = value.
std::string blob_with(int32_t scope, const std::string &value);

class FileStoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Opens dir_ (flags, timeout) into store_ and makes it the backend.
    void open_store(uint32_t flags = KELVFS_OPEN_CREATE, int32_t timeout_ms = 0);
    void close_store();
    // Loads, sets settings/k in both scopes to value, saves (one commit).
    void save_both(const std::string &value);
    // settings/k of a scope after a fresh load, "<absent>" or "<error N>".
    std::string loaded(int32_t scope);
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    kelvfs_store *store_ = nullptr;
};
