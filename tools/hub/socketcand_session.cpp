// SocketcandSession (see socketcand_session.h).
// Threading: see socketcand_session.h.
#include "tools/hub/socketcand_session.h"

#include "protocol/can_codec.h"
#include "protocol/error_codec.h"
#include "tools/common/cli_format.h"
#include "tools/hub/socketcand_text.h"

namespace canwire::hub {

SocketcandSession::SocketcandSession(const internal::TcpSocket& socket_, std::uint32_t number_, std::int32_t linkTimeoutMs_,
                                     std::uint32_t channelCount_, std::function<void()> wake_)
    : HubClient(socket_, Protocol::Socketcand, number_, linkTimeoutMs_, std::move(wake_)), channelCount(channelCount_) {}

void SocketcandSession::Greet() { Post(MakeTextItem("< hi >")); }

bool SocketcandSession::Wants(const HubItem& item) const {
    if (item.kind != ItemKind::Packet) return true;
    return item.IsCan() && state.load() == State::Raw && item.channel == channel.load();
}

void SocketcandSession::Encode(const HubItem& item, std::string& out) {
    if (item.kind == ItemKind::Text || item.kind == ItemKind::TextThenHold) {
        out.append(reinterpret_cast<const char*>(item.bytes), item.size);
        return;
    }
    if (!item.IsCan()) return;
    std::string line;
    if (internal::IsErrorPacket(item.bytes)) {
        ErrInfo info{};
        std::uint32_t ignored = 0;
        internal::DecodeErrorPacket(item.bytes, info, ignored);
        if (info.errorCode == 0) return;
        line = SocketcandErrorLine(cli::ErrorAsLogFrame(info).id, item.hostMicros);
    } else {
        CanFrame frame{};
        std::uint32_t ignored = 0;
        internal::DecodeCanPacket(item.bytes, frame, ignored);
        line = SocketcandFrameLine(frame, item.hostMicros);
    }
    if (line.empty()) return;
    // A space after each line, as the grammar allows between messages: python-can
    // 4.1.0 drops the character that follows the last whole message of a read, which
    // would be the '<' of a message cut by the read's end, losing it; this way it is
    // the space. Example: "< frame 123 1.000000 11 > < frame 124 1.000100 22 > ".
    out += line;
    out += ' ';
    CountOut();
}

void SocketcandSession::Refuse(const std::string& what) {
    if (++refusedInARow >= MAX_REFUSED_IN_A_ROW) {
        WantClose("went on after an error (" + what + ")");
        return;
    }
    Post(MakeTextItem("< error " + what + " >"));
}

void SocketcandSession::OnBytes(const char* data, int length, HubRouter& router) {
    for (int i = 0; i < length && !CloseWanted(); ++i) {
        const char c = data[i];
        if (!inMessage) {
            if (c == '<') {
                if (noise) {
                    noise = false;
                    Refuse("unknown command");
                    if (CloseWanted()) return;
                }
                inMessage = true;
                message.clear();
            } else if (c != ' ' && c != '\r' && c != '\n' && c != '\t') {
                noise = true;
            }
            continue;
        }
        if (c == '>') {
            inMessage = false;
            Handle(message, router);
            continue;
        }
        if (message.size() >= MAX_MESSAGE) {
            // Far longer than any command: dropped, and so is the rest up to its '>'.
            inMessage = false;
            noise = true;
            continue;
        }
        message += c;
    }
}

void SocketcandSession::Handle(const std::string& text, HubRouter& router) {
    const SocketcandCommand command = ParseSocketcandCommand(text, channelCount);
    const State now = state.load();
    switch (command.kind) {
        case SocketcandCommand::Open:
            if (now != State::Greeted) return Refuse("bus already open");
            channel.store(command.channel);
            state.store(State::Opened);
            Post(MakeTextItem("< ok >"));
            break;
        case SocketcandCommand::RawMode:
            if (now == State::Greeted) return Refuse("no bus open");
            // The answer is queued before the first frame can be, and the writer
            // pauses after it: the client reads it whole, alone, before any frame.
            Post(MakeTextItem("< ok >", ItemKind::TextThenHold));
            state.store(State::Raw);
            break;
        case SocketcandCommand::Echo: Post(MakeTextItem("< echo >")); break;
        case SocketcandCommand::Send: {
            if (now == State::Greeted) return Refuse("no bus open");
            CanPacketBytes packet;
            internal::EncodeCanPacketAt(channel.load(), command.frame, 0, packet.data());
            CountIn();
            router.FromClient(*this, &packet, 1);
            break;
        }
        case SocketcandCommand::Bad:
            if (now == State::Greeted && text.find("open") != std::string::npos) {
                // socketcand ends a session whose bus cannot be opened.
                Post(MakeTextItem("< error " + command.what + " >"));
                WantClose("could not open its bus (" + text + ")");
                return;
            }
            return Refuse(command.what);
        default: return Refuse(command.what);
    }
    refusedInARow = 0;
}

}  // namespace canwire::hub
