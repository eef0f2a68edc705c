#pragma once

// Loads the charger overlay again while the service runs. The new file is
// read and checked in full by ChargerStore::load; only a store that loaded
// without error replaces the one in force, in one step, and a file that
// fails is reported in the log while the old store stays. Calls in flight
// finish on the store they began with.
//
// Thread-safe: request() may come from any thread, as often as it likes;
// reloads run one at a time on the executor given.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/io_context.hpp>

#include "charger_store.h"

namespace varnu_search {

class OverlayReloader final
    : public std::enable_shared_from_this<OverlayReloader> {
 public:
  // Told after each reload whether it succeeded and, when it did, how many
  // records are in force.
  using Report = std::function<void(bool ok, std::size_t records)>;

  // Loads run on `executor`, which may block for as long as a load takes.
  // `path` is read as `format` says.
  OverlayReloader(std::filesystem::path path,
                  std::shared_ptr<ChargerStoreSlot> slot,
                  asio::io_context::executor_type executor,
                  Report report = nullptr,
                  OverlayFormat format = OverlayFormat::kJson);

  // Queues a reload.
  void request();

  // Reloads now, on the calling thread; returns true iff the store was
  // replaced. Logs:
  //   INFO "Reloading charger overlay" path=...
  //   INFO "Loaded N charger records" (from ChargerStore::load)
  //   INFO "Charger overlay reloaded" records=N, or
  //   ERROR "Charger overlay reload failed; keeping the store in force"
  //         error="<message>: <cause>: ..."
  bool reload();

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<ChargerStoreSlot> slot_;
  const asio::io_context::executor_type executor_;
  const Report report_;
  const OverlayFormat format_;
  std::mutex mutex_;  // one reload at a time
};

}  // namespace varnu_search
