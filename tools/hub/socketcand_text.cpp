// socketcand's text protocol (see socketcand_text.h).
// Threading: pure functions, any thread.
#include "tools/hub/socketcand_text.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "tools/common/frame_syntax.h"

namespace canwire::hub {

namespace {

// Splits at any run of white space, so the spaces just inside '<' and '>' vanish: " open can0 "
// gives "open" and "can0", and blank text gives no words at all.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// `maxDigits` also keeps `value` from overflowing: callers pass at most 8, and eight hex digits
// just fill 32 bits. Each digit shifts the earlier ones up, so "1F" is 1 * 16 + 15 = 31. On false,
// `value` may hold a partial result.
bool ParseHexWord(const std::string& word, std::size_t maxDigits, std::uint32_t& value) {
    if (word.empty() || word.size() > maxDigits) return false;
    value = 0;
    for (char c : word) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

SocketcandCommand Bad(const std::string& what) {
    SocketcandCommand command;
    command.kind = SocketcandCommand::Bad;
    command.what = what;
    return command;
}

SocketcandCommand ParseSend(const std::vector<std::string>& words) {
    if (words.size() < 3) return Bad("send needs an id and a length");
    std::uint32_t id = 0;
    std::uint32_t length = 0;
    // Eight digits can reach FFFFFFFF, so the 29-bit limit needs its own test.
    if (!ParseHexWord(words[1], 8, id) || id > 0x1FFFFFFF) return Bad("bad id");
    if (!ParseHexWord(words[2], 1, length) || length > 8) return Bad("bad length");
    // Verb, id and length make the 3: "send 123 2 11 22" has 5 words, 3 + 2. The data loop relies
    // on this to index `words`.
    if (words.size() != 3 + length) return Bad("length and data differ");
    SocketcandCommand command;
    command.kind = SocketcandCommand::Send;
    command.frame.id = id;
    // The digits as written count, not just the value: "00000123" is extended with id 123, "123"
    // is standard, and "800" is extended because it is above 7FF.
    command.frame.isExtended = words[1].size() == 8 || id > 0x7FF ? 1 : 0;
    command.frame.length = static_cast<std::uint8_t>(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint32_t byte = 0;
        if (!ParseHexWord(words[3 + i], 2, byte)) return Bad("bad data byte");
        command.frame.data[i] = static_cast<std::uint8_t>(byte);
    }
    return command;
}

std::string Time(std::int64_t hostMicros) {
    // A negative time would put a second minus sign into the fraction, since the remainder is
    // negative too.
    if (hostMicros < 0) hostMicros = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(hostMicros / 1000000),
                  static_cast<long long>(hostMicros % 1000000));
    return text;
}

}  // namespace

SocketcandCommand ParseSocketcandCommand(const std::string& text, std::uint32_t channelCount) {
    const std::vector<std::string> words = Words(text);
    SocketcandCommand command;
    if (words.empty()) return Bad("empty command");
    const std::string& verb = words[0];
    if (verb == "open") {
        std::uint32_t channel = 0;
        // `channel` is compared only once the name has parsed. With two channels can1 opens and
        // can2 is refused. The Bad kind matters: it makes a session that has no bus yet close,
        // where Unknown would only be refused.
        if (words.size() != 2 || !tools::ParseCanInterface(words[1], channel) || channel >= channelCount)
            return Bad("could not open bus");
        command.kind = SocketcandCommand::Open;
        command.channel = channel;
        return command;
    }
    if (verb == "rawmode" && words.size() == 1) {
        command.kind = SocketcandCommand::RawMode;
        return command;
    }
    if (verb == "echo" && words.size() == 1) {
        command.kind = SocketcandCommand::Echo;
        return command;
    }
    if (verb == "send") return ParseSend(words);
    // Only the verb is compared, so these get their own reason whatever arguments follow.
    if (verb == "bcmmode" || verb == "isotpmode" || verb == "controlmode" || verb == "add" || verb == "update" ||
        verb == "delete" || verb == "filter" || verb == "subscribe" || verb == "unsubscribe" ||
        verb == "statistics" || verb == "sendpdu" || verb == "isotpconf") {
        command.kind = SocketcandCommand::Unsupported;
        command.what = "not supported";
        return command;
    }
    command.kind = SocketcandCommand::Unknown;
    command.what = "unknown command";
    return command;
}

std::string SocketcandFrameLine(const CanFrame& frame, std::int64_t hostMicros) {
    // Encode takes the empty line as nothing to write and does not count the frame.
    if (frame.isRemote) return "";
    // The id and the data as cansend writes them ("123#1122"): 3 or 8 digits, cut to
    // the frame's format, and upper-case hex bytes without separators.
    const std::string text = tools::FormatFrame(frame);
    // "123#1122" splits at 3 into "123" and "1122". With no data the second part is empty, which
    // leaves two spaces before the '>'.
    const std::size_t hash = text.find('#');
    return "< frame " + text.substr(0, hash) + " " + Time(hostMicros) + " " + text.substr(hash + 1) + " >";
}

std::string SocketcandErrorLine(std::uint32_t errorClass, std::int64_t hostMicros) {
    char cls[16];
    // The mask leaves at most eight digits, which fit `cls`; 88 is padded to "088".
    std::snprintf(cls, sizeof cls, "%03X", static_cast<unsigned>(errorClass & 0x1FFFFFFFu));
    return "< error " + std::string(cls) + " " + Time(hostMicros) + " >";
}

}  // namespace canwire::hub
