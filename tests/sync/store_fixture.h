// Shared helpers of the store tests: a fresh folder per test, raw connections for building fixture
// files, and short builders of entities.
#pragma once
#include "kernel/db.h"
#include "kernel/json.h"
#include "sync/store/store.h"
#include "sync/store_access.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>

namespace q7::sync::test {



namespace fs = std::filesystem;
using kernel::json::Json;
using store::Entity;
using store::Store;

// A folder of its own under the test temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "sync";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = fs::path(::testing::TempDir()) /
            ("q7-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline kernel::db::Connection raw_open(const fs::path& path) {
  auto conn = kernel::db::Connection::open(path.native(), kernel::db::OpenOptions{.standard_pragmas = false});
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
  return std::move(*conn);
}

inline void raw_exec(kernel::db::Connection& conn, std::string_view sql) {
  auto ok = conn.exec(sql);
  ASSERT_TRUE(ok.has_value()) << sql << ": " << (ok ? "" : ok.error().message);
}

template <class T>
T raw_one(kernel::db::Connection& conn, std::string_view sql) {
  auto v = conn.query_one<T>(sql);
  EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : T{};
}

inline std::shared_ptr<Store> open_store(const fs::path& path, store::OpenOptions options = {}) {
  auto store = Store::open(path, std::move(options));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

inline Entity entity(std::string type, std::string id, Json data = Json::object(),
                     std::optional<std::string> parent = std::nullopt,
                     std::optional<std::string> ws = std::nullopt,
                     std::optional<std::int64_t> version = std::nullopt, bool deleted = false) {
  Entity e;
  e.entity_type = std::move(type);
  e.id = std::move(id);
  e.data = std::move(data);
  e.parent_id = std::move(parent);
  e.workspace_id = std::move(ws);
  e.version = version;
  e.deleted = deleted;
  return e;
}

// Writes entities as the node's copies in one transaction.
inline void put_all(Store& store, const std::vector<Entity>& entities) {
  auto done = store.with_tx([&](store::Tx& tx) -> store::Result<void> {
    for (const auto& e : entities) {
      if (auto ok = store.entities().put_remote_entity_tx(tx, e); !ok) return ok;
    }
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

inline std::vector<std::string> ids_of(const std::vector<Entity>& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

// Overwrites `size` bytes at `offset` of a file with `byte`.
inline void scribble(const fs::path& file, std::uint64_t offset, std::size_t size, char byte) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << file;
  f.seekp(static_cast<std::streamoff>(offset));
  std::string junk(size, byte);
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(f.good());
}

// A fresh store in a temporary folder, with raw SQL access for setting up and looking into rows.
// A write transaction held open on the store's main connection by another thread, as a first sync
// holds a page transaction, from construction until `release` (or the end of the scope).
class HeldWriteTransaction {
 public:
  explicit HeldWriteTransaction(store::Store& s)
      : holder_([this, &s] {
          (void)s.with_tx([this](store::Tx&) -> store::Result<void> {
            opened_.set_value();
            release_.get_future().wait();
            return {};
          });
        }) {
    opened_.get_future().wait();
  }
  HeldWriteTransaction(const HeldWriteTransaction&) = delete;
  HeldWriteTransaction& operator=(const HeldWriteTransaction&) = delete;
  ~HeldWriteTransaction() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> opened_;
  std::promise<void> release_;
  std::thread holder_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_ / "sync.db");
    ASSERT_TRUE(store_);
  }
  void exec(std::string_view sql) { raw_exec(main_conn(*store_).conn(), sql); }
  template <class T>
  T one(std::string_view sql) {
    return raw_one<T>(main_conn(*store_).conn(), sql);
  }

  TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace q7::sync::test
