// canwire.hpp: the C++17 interface for C++ hosts, header-only, over the exported C
// functions of canwire.h alone: RAII devices and channels, std::chrono waits, frames
// as values and errors that say why (canwire::Error, a std::system_error, and a
// std::error_code& form of every call). The parts, each usable alone:
//   canwire/cpp/error.hpp    errc, the category and its std::errc conditions, Error
//   canwire/cpp/frame.hpp    Frame (cansend text both ways), FrameView, ErrorEvent
//   canwire/cpp/records.hpp  Model, WorkMode, LinkState, BoardInfo, LinkStatus, Peer, ClockSync
//   canwire/cpp/channel.hpp  Channel
//   canwire/cpp/device.hpp   Device
// Guide with examples: docs/cpp.md.
// Threading: every call may run beside any other, from any number of threads, on
// one device or several, as the C functions may (docs/api.md says what overlapping
// calls return). The objects themselves are C++ objects:
//   1. Constructing, closing, moving onto and destroying a Device run alone on that
//      Device object, and resetting, moving onto and destroying a Channel alone on
//      that Channel object. Calls of a Device's Channels may run meanwhile on other
//      threads: each holds the device open until it returns (the close cuts them
//      short and waits for them), and one that begins after the close fails with
//      errc::not_open.
//   2. On one device the library runs Device::start, the set_* calls and the reset of
//      a channel one at a time; the other calls beside them see the device as before
//      or as after. A receive waiting on a channel that is reset, or on a device
//      that is closed, returns at once with what it has.
//   3. Each frame received goes to exactly one receiver.
//   4. Every Device is closed (destroyed) before the library is unloaded.
// Calls that block: Device::start in client mode for the connect; send for up to
// 5 s per batch of 60 while a device does not read; receive for its wait; the last
// Channel reset and the Device close, about 1 s at most.
#ifndef CANWIRE_HPP
#define CANWIRE_HPP

#if __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "canwire.hpp is C++17: compile with -std=c++17 or later (C and older C++ include canwire/canwire.h alone)"
#else

#include "canwire/canwire.h"
#include "canwire/cpp/error.hpp"
#include "canwire/cpp/frame.hpp"
#include "canwire/cpp/records.hpp"
#include "canwire/cpp/channel.hpp"
#include "canwire/cpp/device.hpp"

#endif  // C++17
#endif  // CANWIRE_HPP
