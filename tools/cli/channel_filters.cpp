// ChannelFilters (see channel_filters.h). Threading: plain value, any thread.
#include "tools/cli/channel_filters.h"

namespace canwire::cli {

namespace {

bool ParseAll(const std::vector<std::string>& texts, std::vector<tools::Filter>& into, std::string& error) {
    for (const auto& text : texts) {
        tools::Filter filter;
        if (!tools::ParseFilter(text, filter, error)) return false;
        into.push_back(filter);
    }
    return true;
}

}  // namespace

bool ChannelFilters::Read(const CommandWords& words, std::string& error) {
    ChannelFilters result;
    if (!ParseAll(words.words, result.common, error) || !ParseAll(words.commonFilters, result.common, error))
        return false;
    for (const auto& [channel, texts] : words.channelFilters)
        if (!ParseAll(texts, result.own[channel], error)) return false;
    *this = result;
    return true;
}

bool ChannelFilters::Passes(std::uint32_t channel, const CanFrame& frame) const {
    const auto it = own.find(channel);
    const bool hasOwn = it != own.end() && !it->second.empty();
    if (common.empty() && !hasOwn) return true;
    return (!common.empty() && tools::PassesAny(common, frame)) || (hasOwn && tools::PassesAny(it->second, frame));
}

}  // namespace canwire::cli
