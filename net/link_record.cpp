// LinkRecord: counts, state and failure texts of the link. Threading: see
// net/link_record.h.
#include "net/link_record.h"

#include <chrono>
#include <cstdio>

namespace canwire::internal {

// Maps each socket error to the link failure of the same name. The switch has no default, so a
// compiler can warn when a new enumerator is left out, and the return after it catches values
// outside the enum. BadAddress and ListenFailed never come from here.
LinkFailure FailureOf(platform::SocketError error) {
    using platform::SocketError;
    switch (error) {
        case SocketError::None: return LinkFailure::None;
        case SocketError::Refused: return LinkFailure::Refused;
        case SocketError::TimedOut: return LinkFailure::TimedOut;
        case SocketError::Reset: return LinkFailure::Reset;
        case SocketError::Unreachable: return LinkFailure::Unreachable;
        case SocketError::Closed: return LinkFailure::Closed;
        case SocketError::Dead: return LinkFailure::Dead;
        case SocketError::Stalled: return LinkFailure::Stalled;
        case SocketError::Other: return LinkFailure::Other;
    }
    return LinkFailure::Other;
}

namespace {

// "bad address 'TEXT'" on one line of at most 63 characters: a byte outside printable
// ASCII shows as \xNN, and a text too long for the line is cut with "...".
// Example: "1.2.3.4\n" gives bad address '1.2.3.4\x0A'.
std::string BadAddressText(const std::string& address) {
    constexpr std::size_t SHOWN = 44;  // "bad address ''" and "..." leave 49 of the 63
    std::string shown;
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        char piece[8] = {};
        if (byte >= 0x20 && byte < 0x7F) {
            piece[0] = c;
        } else {
            std::snprintf(piece, sizeof piece, "\\x%02X", static_cast<unsigned>(byte));
        }
        if (shown.size() + std::char_traits<char>::length(piece) > SHOWN) {
            shown += "...";
            break;
        }
        shown += piece;
    }
    return "bad address '" + shown + "'";
}

}  // namespace

std::string FailureText(LinkFailure failure, const std::string& peer, std::int32_t timeoutMs) {
    char text[64] = {};
    const char* who = peer.c_str();
    switch (failure) {
        case LinkFailure::None: break;
        case LinkFailure::Refused: std::snprintf(text, sizeof text, "connection refused by %s", who); break;
        case LinkFailure::TimedOut:
            std::snprintf(text, sizeof text, "no answer from %s in %d ms", who, static_cast<int>(timeoutMs));
            break;
        case LinkFailure::Reset: std::snprintf(text, sizeof text, "connection reset by %s", who); break;
        case LinkFailure::Unreachable: std::snprintf(text, sizeof text, "%s unreachable", who); break;
        case LinkFailure::Closed: std::snprintf(text, sizeof text, "connection closed by %s", who); break;
        case LinkFailure::Dead:
            std::snprintf(text, sizeof text, "nothing acknowledged by %s in %d ms", who, static_cast<int>(timeoutMs));
            break;
        case LinkFailure::Stalled: std::snprintf(text, sizeof text, "write to %s stalled", who); break;
        case LinkFailure::BadAddress: return BadAddressText(peer);
        case LinkFailure::ListenFailed: std::snprintf(text, sizeof text, "cannot listen on %s", who); break;
        case LinkFailure::Other: std::snprintf(text, sizeof text, "connection to %s failed", who); break;
    }
    return text;
}

// Copies the whole record under the lock, so the counts, state and reason a caller reads belong
// together.
LinkSnapshot LinkRecord::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return record;
}

// Takes no lock itself: callers already hold the mutex, and locking a std::mutex twice on one
// thread is undefined. The stamp is wall-clock time, so it can step backwards when the system
// clock is set.
void LinkRecord::Touch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    record.lastChangeUs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void LinkRecord::SetState(LinkState state) {
    std::lock_guard<std::mutex> lock(mutex);
    // Repeating the current state must not move the time of last change.
    if (record.state == state) return;
    record.state = state;
    Touch();
}

// Writes the state directly because SetState would lock the mutex again. The last error and reason
// stay, so the previous failure remains readable after a reconnect.
void LinkRecord::Made(std::uint32_t devices) {
    std::lock_guard<std::mutex> lock(mutex);
    ++record.connectionsMade;
    record.devicesConnected = devices;
    record.state = LinkState::Connected;
    Touch();
}

// Zero held bytes add no lost frames; two full frames plus one byte add three. The device count
// replaces the old one rather than being subtracted from it.
void LinkRecord::Lost(LinkFailure failure, const std::string& reason, std::uint64_t heldBytes, std::uint32_t devices,
                      LinkState state) {
    std::lock_guard<std::mutex> lock(mutex);
    ++record.connectionsLost;
    // Rounded up: the oldest frame may have reached the device in part only, which
    // loses it too (a queued heartbeat can make this one frame more than the truth).
    record.framesLost += (heldBytes + bytesPerFrame - 1) / bytesPerFrame;
    record.devicesConnected = devices;
    record.lastError = failure;
    record.reason = reason;
    record.state = state;
    Touch();
}

void LinkRecord::FramesDropped(std::uint64_t frames) {
    if (frames == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    record.framesLost += frames;
    Touch();
}

// Records a failure without touching the connection, frame or device counts, unlike Lost.
void LinkRecord::Failed(LinkFailure failure, const std::string& reason, LinkState state) {
    std::lock_guard<std::mutex> lock(mutex);
    record.lastError = failure;
    record.reason = reason;
    record.state = state;
    Touch();
}

void LinkRecord::SetDevices(std::uint32_t devices) {
    std::lock_guard<std::mutex> lock(mutex);
    // An unchanged count keeps the old timestamp, as in SetState.
    if (record.devicesConnected == devices) return;
    record.devicesConnected = devices;
    Touch();
}

// Sets just the timeout; other timing fields keep what LinkTiming's default initialisation gives
// them.
platform::LinkTiming LinkRecord::Timing() const {
    platform::LinkTiming timing;
    timing.linkTimeoutMs = LinkTimeoutMs();
    return timing;
}

}  // namespace canwire::internal
