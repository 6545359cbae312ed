#include "support/store_template.hpp"

#include "db/db.hpp"

namespace quil::testing {

void StoreTemplate::copy_into(const std::filesystem::path& dir) {
  std::call_once(made_, [this] {
    dir_ = std::make_unique<TempDir>();
    make_(dir_->path());
  });
  const auto options = std::filesystem::copy_options::overwrite_existing;
  const std::filesystem::path store = dir_->path() / db::kDbFileName;
  std::filesystem::copy_file(store, dir / db::kDbFileName, options);
  // SQLite folds a log left without its index into the store at the next open.
  std::filesystem::path log = store;
  log += "-wal";
  std::filesystem::path copied_log = dir / db::kDbFileName;
  copied_log += "-wal";
  std::error_code ec;
  if (std::filesystem::exists(log)) {
    std::filesystem::copy_file(log, copied_log, options);
  } else {
    std::filesystem::remove(copied_log, ec);
  }
}

}  // namespace quil::testing
