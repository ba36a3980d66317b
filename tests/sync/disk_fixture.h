// Shared helpers of the Disk tests: a fresh account folder per test with its Disk, raw SQL access,
// and short readers of the queue and of refusals.
#pragma once
#include "kernel/http.h"
#include "store_fixture.h"
#include "sync/disk/disk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace q7::sync::test {

using disk::Disk;
using disk::ImportCounts;
using disk::LegacyFile;
using disk::LegacyOp;
using disk::NewFile;

// An answer's header, "<none>" without it.
inline std::string header(const kernel::HttpResponse& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}
// An answer's body as JSON; the text "<not bytes>" or "<not json>" when it is neither.
inline Json body_json(const kernel::HttpResponse& r) {
  const auto* text = std::get_if<std::string>(&r.body);
  if (!text) return "<not bytes>";
  auto parsed = kernel::json::parse(*text);
  return parsed ? *parsed : Json("<not json>");
}

// The forbidden text of a refusal; empty when the result is not a refusal.
template <class T>
std::string refusal(const store::Result<T>& r) {
  if (r.has_value()) return {};
  const auto* forbidden = r.error().template get<error::Forbidden>();
  return forbidden ? std::string(forbidden->what) : "other error: " + r.error().message();
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// Finished blob files under a blob root (not `tmp` or `partial`).
inline std::size_t blob_files(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto& p = entry.path();
    if (entry.is_regular_file() && p.parent_path().filename().string().size() == 2) ++n;
  }
  return n;
}

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen(blobs::BlobOptions options = {}) {
    disk_.reset();
    auto disk = Disk::open(dir_ / "acct", std::move(options));
    ASSERT_TRUE(disk.has_value()) << disk.error().message();
    disk_.emplace(std::move(*disk));
  }

  Disk& disk() { return *disk_; }
  store::Store& store() { return *disk_->store(); }

  void exec(std::string_view sql) { raw_exec(main_conn(store()).conn(), sql); }
  template <class T>
  T one(std::string_view sql) {
    return raw_one<T>(main_conn(store()).conn(), sql);
  }
  void set_role_tx(std::string_view id, std::string_view role) {
    auto ok = store().with_tx([&](store::Tx& tx) { return store().entities().set_role_tx(tx, id, role); });
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  void set_user(std::string_view user_id) { ASSERT_TRUE(store().set_meta("user_id", user_id).has_value()); }

  // Every operation that is not done, in queue order.
  std::vector<store::Op> queued() {
    auto ops = store().queue().ops();
    EXPECT_TRUE(ops.has_value()) << ops.error().message();
    return ops ? *ops : std::vector<store::Op>{};
  }
  // "TYPE OPERATION" of each unsent operation, in queue order.
  std::vector<std::string> queued_kinds() {
    std::vector<std::string> out;
    for (const auto& op : queued()) out.push_back(op.entity_type + " " + std::string(op.operation.text()));
    return out;
  }

  fs::path file(std::string_view name, std::string_view bytes) {
    auto path = dir_ / "files" / name;
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return path;
  }

  TempDir dir_;
  std::optional<Disk> disk_;
};

}  // namespace q7::sync::test
