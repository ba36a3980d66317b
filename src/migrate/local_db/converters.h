// The main rows of an entity database converted on threads of their own. Converting is most of a
// read and each row's conversion only reads the maps built before it, so the reading thread steps
// the tables and hands rows over in batches while converters work through them; the results are
// put back together in the order the rows were handed over, so the snapshot is the same whatever
// the number of threads.
#pragma once
#include "migrate/local_db/entities.h"
#include "migrate/local_db/hierarchy.h"
#include "migrate/local_db/row.h"
#include "migrate/local_db/snapshot.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace q7::migrate::local_db {

using IdSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// What every main row's conversion reads; none of it changes while converters run.
struct MainContext {
  MainMaps maps;
  const IdSet& moved_folders;
  const IdSet& moved_tasks;
};

// What one batch of rows gave: its entities before ordering, and in `made` its detail records,
// notes and workspaces in row order.
struct ConvertedBatch {
  std::vector<OutputEntry> output;
  LocalSnapshot made;
};

// Converts the rows of `cells`, all of entity type `type`, into `out`; rows without id are skipped.
void convert_main_rows(const MainContext& context, std::string_view type,
                       const std::shared_ptr<const Cells>& cells, ConvertedBatch& out);

class MainConverters {
 public:
  // `threads` converters (at least one).
  MainConverters(const MainContext& context, unsigned threads);
  ~MainConverters();
  MainConverters(const MainConverters&) = delete;
  MainConverters& operator=(const MainConverters&) = delete;

  // Hands a batch over; waits while the converters are that far behind, so that the rows read ahead
  // of them stay few.
  void add(std::string_view type, std::shared_ptr<Cells> cells);
  // Cells of a batch already converted, for the next batch to be read into; nullptr when none is
  // free. Reading into memory already touched is much cheaper than into fresh pages.
  std::shared_ptr<Cells> spare_cells();
  // Waits for every batch; they are in the order they were handed over. An exception a converter
  // met is thrown here.
  std::deque<ConvertedBatch> finish();

 private:
  struct Pending {
    std::string_view type;
    std::shared_ptr<Cells> cells;
    ConvertedBatch* out;
  };
  void run();
  void stop();

  const MainContext& context_;
  std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<Pending> waiting_;
  std::vector<std::shared_ptr<Cells>> spare_;
  std::deque<ConvertedBatch> done_;  // one per batch handed over; a deque, so that they stay in place
  std::size_t unfinished_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// How many converters a read of that many main rows gets on this machine.
unsigned converter_count(std::size_t main_rows, std::size_t batch_rows);

}  // namespace q7::migrate::local_db
