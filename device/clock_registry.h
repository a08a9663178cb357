// ClockRegistry: the clock mappings published for reference type 15, by connection
// serial, so that a host reading frames of an ended connection late can still turn
// their stamps into host time. Up to a fixed number are kept: the one heard from
// least recently goes first, so a live connection keeps its mapping.
// Threading: any thread; one leaf mutex guards the table, held only to change or
// copy an entry (once per read that carried a stamp, and once per type 15 get).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "device/connection_clock.h"

namespace canwire::internal {

class ClockRegistry {
public:
    // Every device a server may serve at once, and more.
    static constexpr std::size_t KEPT = 1040;

    explicit ClockRegistry(std::size_t kept_ = KEPT) : kept(kept_) {}

    // The newest mapping of connection `serial`. A serial new beyond the limit
    // makes the least recently published one leave; never this one.
    void Publish(std::uint32_t serial, const ConnectionClock::Mapping& mapping);
    // Reference type 15 on the ClockSync record at `clockSync`: its serial field in
    // (0: the newest connection that has a mapping, which gives an all-zero record
    // when none has), the record out with the mapping's host time turned into
    // wall-clock µs at the moment of the call. False, the record untouched, for a
    // serial the registry keeps no mapping for.
    bool Read(void* clockSync) const;
    void Clear();
    std::size_t Size() const;

private:
    struct Published {
        ConnectionClock::Mapping mapping;
        std::list<std::uint32_t>::iterator place;  // its serial in `order`
    };
    const std::size_t kept;
    mutable std::mutex mutex;
    std::map<std::uint32_t, Published> published;
    // The serials of `published` by their last publish, oldest first: a publish moves
    // its serial to the back and a new serial beyond the limit drops the front, so
    // neither walks the table.
    std::list<std::uint32_t> order;
};

}  // namespace canwire::internal
