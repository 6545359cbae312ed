// A store made once per test program and copied for every case that starts
// from it: making the schema and the seed rows costs most of a short case's
// set-up, copying the file a small part of it, and each case still gets a
// file of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "support/temp_dir.hpp"

namespace quil::testing {

class StoreTemplate {
 public:
  // make fills dir/quil.db of a fresh folder and closes every connection it
  // opened before it returns.
  explicit StoreTemplate(std::function<void(const std::filesystem::path& dir)> make) : make_(std::move(make)) {}

  // Copies the store (and its write-ahead log, when one is left) into dir as
  // dir/quil.db, replacing what is there; makes it on the first call, which
  // reports make's failures. Thread-safe.
  void copy_into(const std::filesystem::path& dir);

 private:
  std::function<void(const std::filesystem::path& dir)> make_;
  std::once_flag made_;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace quil::testing
