// ChannelFilters: which frames and error events `canwire dump` shows on each
// channel. Threading: plain value, any thread.
//
// Filters given alone ("123:7FF") or after "any" apply to every channel; filters
// after an interface name ("can0,123:7FF") to that channel only. Each of the two
// is a candump filter set (tools/common/frame_syntax.h): data filters that are
// alternatives, or all required after "j"; "#ERRMASK" chooses the error classes
// shown. A frame passes when its channel's own set or the common set passes it; a
// channel with neither passes everything. Example: "can0,100:700 can1" shows
// 0x100..0x1FF on channel 0 and everything on channel 1; "any,0~0,#FFFFFFFF"
// shows error events only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "canwire/canwire.h"
#include "tools/common/device_options.h"
#include "tools/common/frame_syntax.h"

namespace canwire::cli {

class ChannelFilters {
public:
    // Parses the filters of `words` (its words are all filters); false with the
    // message of the first bad one.
    bool Read(const CommandWords& words, std::string& error);
    bool Passes(std::uint32_t channel, const CanFrame& frame) const;
    // Error events by the class bits of their error frame (ErrorAsLogFrame).
    bool PassesError(std::uint32_t channel, const ErrInfo& info) const;

private:
    // The sets that apply to `channel`: its own and the common one, where given.
    template <typename Test>
    bool AnySetPasses(std::uint32_t channel, Test test) const;

    tools::FilterSet common;
    std::map<std::uint32_t, tools::FilterSet> own;
};

}  // namespace canwire::cli
