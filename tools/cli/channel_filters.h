// ChannelFilters: which frames `canwire dump` shows on each channel.
// Threading: plain value, any thread.
//
// Filters given alone ("123:7FF") or after "any" apply to every channel; filters
// after an interface name ("can0,123:7FF") to that channel only. A frame passes
// when any filter of its channel or any common filter passes it; a channel with
// neither passes every frame. Example: "can0,100:700 can1" shows 0x100..0x1FF on
// channel 0 and everything on channel 1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "tools/cli/device_options.h"
#include "tools/common/frame_syntax.h"

namespace canwire::cli {

class ChannelFilters {
public:
    // Parses the filters of `words` (its words are all filters); false with the
    // message of the first bad one.
    bool Read(const CommandWords& words, std::string& error);
    bool Passes(std::uint32_t channel, const CanFrame& frame) const;

private:
    std::vector<tools::Filter> common;
    std::map<std::uint32_t, std::vector<tools::Filter>> own;
};

}  // namespace canwire::cli
