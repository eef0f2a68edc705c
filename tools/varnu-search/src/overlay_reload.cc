/*
 * request() posts reload() to the executor and holds a shared_ptr, so it needs the reloader owned
 * by one. reload() can also be called directly on the calling thread. Each reload holds mutex_
 * while it loads the whole file and, only on success, swaps the new store into the slot. On
 * failure it logs the error chain and reports the size of the store still in force.
 */
#include "overlay_reload.h"

#include <asio/post.hpp>

#include "logging.h"
#include "routing_store/error.h"
#include "routing_store/log.h"

namespace varnu_search {

OverlayReloader::OverlayReloader(std::filesystem::path path,
                                 std::shared_ptr<ChargerStoreSlot> slot,
                                 asio::io_context::executor_type executor,
                                 Report report, OverlayFormat format)
    : path_(std::move(path)),
      slot_(std::move(slot)),
      executor_(std::move(executor)),
      report_(std::move(report)),
      format_(format) {}

void OverlayReloader::request() {
  // shared_from_this requires that a shared_ptr already owns this object.
  asio::post(executor_, [self = shared_from_this()] { self->reload(); });
}

bool OverlayReloader::reload() {
  using routing_store::LogLevel;
  // The lock spans both the load and the replace, so two reloads cannot interleave and let an
  // older file win.
  const std::lock_guard lock(mutex_);
  routing_store::log(LogLevel::kInfo, kLogTarget, "Reloading charger overlay",
                     {{"path", routing_store::display_path(path_)}});
  routing_store::Result<ChargerStore> loaded =
      ChargerStore::load(path_, format_);
  if (!loaded.ok()) {
    std::string error;
    // Joins the error chain with ": ", outermost message first.
    for (const std::string& message : loaded.error().chain()) {
      if (!error.empty()) error += ": ";
      error += message;
    }
    routing_store::log(LogLevel::kError, kLogTarget,
                       "Charger overlay reload failed; keeping the store in "
                       "force",
                       {{"error", error}});
    // Reports the size of the old store, for example {false, 3} in the tests.
    if (report_) report_(false, slot_->get()->size());
    return false;
  }
  auto store = std::make_shared<const ChargerStore>(std::move(loaded).value());
  // The size is read before the store is moved into the slot.
  const std::size_t records = store->size();
  slot_->replace(std::move(store));
  routing_store::log(LogLevel::kInfo, kLogTarget, "Charger overlay reloaded",
                     {{"records", std::to_string(records)}});
  if (report_) report_(true, records);
  return true;
}

}  // namespace varnu_search
