// LinkRecord: the link as the host sees it (state, connections made and lost,
// frames lost with connections given up, devices connected, the last failure and
// its text) and the two timeouts a connection is made with. The device owns one
// for its whole life; each service it creates reports into it, so the counts
// run from the device's opening across restarts and changes of work mode.
// Threading: any thread; one leaf mutex guards the record, held only to copy or
// change it. The timeouts are atomics, read at each connection or attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "canwire/cpp/link_state.hpp"
#include "platform/socket.h"

namespace canwire::internal {

// The link's state is the public LinkState (canwire/cpp/link_state.hpp), whose
// values are the CANWIRE_LINK_* states the host reads.

// The values are those of the public header's CANWIRE_LINK_* reasons.
enum class LinkFailure : std::uint32_t {
    None = 0,
    Refused = 1,
    TimedOut = 2,
    Reset = 3,
    Unreachable = 4,
    Closed = 5,
    Dead = 6,
    Stalled = 7,
    BadAddress = 8,
    ListenFailed = 9,
    Other = 255
};

LinkFailure FailureOf(platform::SocketError error);

// Short text of a failure with the peer it concerns ("host:port", or "port N" for
// a listener): e.g. (Refused, "127.0.0.1:4001", ...) gives
// "connection refused by 127.0.0.1:4001"; a bad address names the text as given,
// quoted: (BadAddress, "1.2.3", 0) gives "bad address '1.2.3'". At most 63 characters.
std::string FailureText(LinkFailure failure, const std::string& peer, std::int32_t timeoutMs);

struct LinkSnapshot {
    LinkState state = LinkState::Stopped;
    std::uint32_t connectionsMade = 0;
    std::uint32_t connectionsLost = 0;
    std::uint64_t framesLost = 0;
    std::uint32_t devicesConnected = 0;
    LinkFailure lastError = LinkFailure::None;
    std::uint64_t lastChangeUs = 0;  // system time, us since 1970
    std::string reason;
};

class LinkRecord {
public:
    static constexpr std::int32_t DEFAULT_LINK_TIMEOUT_MS = 2500;
    static constexpr std::int32_t DEFAULT_CONNECT_TIMEOUT_MS = 3000;

    // bytesPerFrame turns the bytes a lost connection still held into frames.
    explicit LinkRecord(std::uint32_t bytesPerFrame_) : bytesPerFrame(bytesPerFrame_ == 0 ? 1 : bytesPerFrame_) {}

    LinkSnapshot Snapshot() const;
    void SetState(LinkState state);
    // A connection was made; `devices` connected now.
    void Made(std::uint32_t devices);
    // A connection the library did not end itself is gone: counted lost with the
    // frames of `heldBytes` (what the kernel held unacknowledged) and `failure` as
    // the last error. `state` is the state that follows.
    void Lost(LinkFailure failure, const std::string& reason, std::uint64_t heldBytes, std::uint32_t devices,
              LinkState state);
    // Frames reported sent that a connection that stays up will never carry (a
    // device whose send buffer was full): counted lost, nothing else changes.
    void FramesDropped(std::uint64_t frames);
    // Bytes of one frame on the wire, as given at construction (at least 1).
    std::uint32_t BytesPerFrame() const { return bytesPerFrame; }
    // An attempt (a connect, a listen) failed; nothing was lost.
    void Failed(LinkFailure failure, const std::string& reason, LinkState state);
    // A connection the host ended (a drop, a stop): only the count of devices moves.
    void SetDevices(std::uint32_t devices);

    std::int32_t LinkTimeoutMs() const { return linkTimeoutMs.load(); }
    std::int32_t ConnectTimeoutMs() const { return connectTimeoutMs.load(); }
    void SetLinkTimeoutMs(std::int32_t ms) { linkTimeoutMs.store(ms); }
    void SetConnectTimeoutMs(std::int32_t ms) { connectTimeoutMs.store(ms); }
    // The socket options a new connection is given.
    platform::LinkTiming Timing() const;

private:
    void Touch();  // under `mutex`: the time of the change

    const std::uint32_t bytesPerFrame;
    mutable std::mutex mutex;
    LinkSnapshot record;
    std::atomic<std::int32_t> linkTimeoutMs{DEFAULT_LINK_TIMEOUT_MS};
    std::atomic<std::int32_t> connectTimeoutMs{DEFAULT_CONNECT_TIMEOUT_MS};
};

}  // namespace canwire::internal
