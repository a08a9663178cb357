// ChannelFilters (see channel_filters.h). Threading: plain value, any thread.
#include "tools/cli/channel_filters.h"

#include "tools/common/cli_format.h"

namespace canwire::cli {

// Parses into `result` and assigns it only when every filter was good, so a failed Read leaves the
// present filters in force.
bool ChannelFilters::Read(const CommandWords& words, std::string& error) {
    ChannelFilters result;
    if (!tools::ParseFilterSet(words.words, result.common, error) ||
        !tools::ParseFilterSet(words.commonFilters, result.common, error))
        return false;
    // own[channel] creates the channel's set on first use.
    for (const auto& [channel, texts] : words.channelFilters)
        if (!tools::ParseFilterSet(texts, result.own[channel], error)) return false;
    *this = result;
    return true;
}

template <typename Test>
bool ChannelFilters::AnySetPasses(std::uint32_t channel, Test test) const {
    const auto it = own.find(channel);
    // A channel whose entry holds an empty set counts as having none.
    const bool hasOwn = it != own.end() && !it->second.Empty();
    if (common.Empty() && !hasOwn) return true;
    // With common 200:700 and 100:700 for channel 0, identifier 123 passes on channel 0 by its own
    // set and fails on channel 1.
    return (!common.Empty() && test(common)) || (hasOwn && test(it->second));
}

bool ChannelFilters::Passes(std::uint32_t channel, const CanFrame& frame) const {
    return AnySetPasses(channel, [&](const tools::FilterSet& set) { return set.PassesFrame(frame); });
}

bool ChannelFilters::PassesError(std::uint32_t channel, const ErrInfo& info) const {
    // Reduces the event to its class bits, which PassesErrorClass compares.
    const std::uint32_t classes = ErrorAsLogFrame(info).id & tools::kCanErrMask;
    return AnySetPasses(channel, [&](const tools::FilterSet& set) { return set.PassesErrorClass(classes); });
}

}  // namespace canwire::cli
