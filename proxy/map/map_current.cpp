#include "map_current.h"

#include <atomic>

bool map_only = false;

namespace {

std::atomic<const map_set_t*> in_use{nullptr};
// The owner of the set in use: the main thread's alone.
std::unique_ptr<map_set_t> owned;

}  // namespace

const map_set_t* current_map() { return in_use.load(std::memory_order_acquire); }

std::unique_ptr<map_set_t> publish_map(std::unique_ptr<map_set_t> next) {
    in_use.store(next.get(), std::memory_order_release);
    std::swap(owned, next);
    return next;
}
