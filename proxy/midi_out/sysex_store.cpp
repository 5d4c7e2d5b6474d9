#include "sysex_store.h"

#include <cstring>

namespace {

struct block_header_t {
    uint32_t size;  // the whole block, header included; a multiple of 8
    uint32_t free;
};
constexpr uint32_t kHeaderSize = sizeof(block_header_t);

struct sysex_store_t {
    alignas(8) uint8_t bytes[kScheduleSysexBytes];
    uint32_t head;  // where the next block goes
    uint32_t tail;  // the oldest block not given back
    uint32_t used;  // bytes from tail to head, a skipped end of the ring included
};

sysex_store_t store;

constexpr uint32_t block_size(uint32_t data_size) { return (kHeaderSize + data_size + 7) & ~7u; }

constexpr uint32_t after(uint32_t offset, uint32_t size) {
    return offset + size == kScheduleSysexBytes ? 0 : offset + size;
}

block_header_t header_at(uint32_t offset) {
    block_header_t header;
    std::memcpy(&header, store.bytes + offset, sizeof header);
    return header;
}

void put_header(uint32_t offset, block_header_t header) { std::memcpy(store.bytes + offset, &header, sizeof header); }

uint32_t take_block(uint32_t size) {
    const uint32_t offset = store.head;
    put_header(offset, {size, 0});
    store.used += size;
    store.head = after(offset, size);
    return offset;
}

// The new block's offset, or -1 when the ring has no room for it.
int64_t allocate_block(uint32_t data_size) {
    if (data_size > kScheduleSysexBytes - kHeaderSize) return -1;
    const uint32_t size = block_size(data_size);
    if (store.used == 0) store.head = store.tail = 0;
    if (store.used == 0 || store.head > store.tail) {
        const uint32_t at_end = kScheduleSysexBytes - store.head;
        if (size <= at_end) return take_block(size);
        if (size > store.tail) return -1;
        // The end of the ring is too short: skip it as a free block and start again at 0.
        put_header(store.head, {at_end, 1});
        store.used += at_end;
        store.head = 0;
        return take_block(size);
    }
    if (size > store.tail - store.head) return -1;
    return take_block(size);
}

}  // namespace

int64_t store_sysex(std::span<const uint8_t> sysex) {
    const int64_t offset = allocate_block(static_cast<uint32_t>(sysex.size()));
    if (offset >= 0) std::memcpy(store.bytes + offset + kHeaderSize, sysex.data(), sysex.size());
    return offset;
}

std::span<const uint8_t> stored_sysex(uint32_t offset, uint32_t size) {
    return {store.bytes + offset + kHeaderSize, size};
}

void release_sysex(uint32_t offset) {
    block_header_t header = header_at(offset);
    header.free = 1;
    put_header(offset, header);
    while (store.used != 0) {
        const block_header_t oldest = header_at(store.tail);
        if (oldest.free == 0) break;
        store.used -= oldest.size;
        store.tail = after(store.tail, oldest.size);
    }
    if (store.used == 0) store.head = store.tail = 0;
}

void clear_sysex_store() { store.head = store.tail = store.used = 0; }
