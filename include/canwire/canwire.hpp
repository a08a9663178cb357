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
// Threading: the C rules of docs/api.md, in C++ terms:
//   1. The first call into the library (any Device constructor) is made before a
//      second host thread uses the library.
//   2. Constructing, closing, moving onto and destroying a Device run alone on that
//      Device object: no other call of that Device at the same time. Calls of its
//      Channels may run meanwhile on other threads: each holds the device open
//      until it returns (the close waits for them), and one that begins after the
//      close fails with errc::not_open.
//   3. On one device, Device::start, every set_* of the Device and the reset or
//      destruction of one of its Channels run alone: no other call on that device.
//   4. Everything else may run at once from any number of threads, on one device or
//      several: the const members of Device (board_info, link_status, drop_counts,
//      peers, clock, reports, the getters) and of Channel (send, receive, pending, clear,
//      read_error, host times). Each frame received goes to exactly one receiver.
//   5. Every Device is closed (destroyed) before the library is unloaded.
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
