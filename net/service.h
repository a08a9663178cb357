// IService: the one abstract transport a Device talks through, implemented by
// TcpClient (connects to the device) and TcpServer (devices connect to it).
// Threading: Start, Stop, SetReceiver and destruction come from the device's
// controlling host thread, one at a time, with the service stopped for
// SetReceiver; Send and EndStarts may be called concurrently (transmit and
// heartbeat; a closing owner); the receiver runs on the service's receive thread,
// with no lock of the service held.
// A service that devices connect to offers its peer list apart (net/peer_list.h).
#pragma once

#include <cstdint>

#include "net/link_record.h"
#include "net/receive_hand_over.h"

namespace canwire::internal {

// How much one read of a connection's data for the owner takes, at most (client and
// server alike): 1 KB, about 40 frames.
constexpr int RECEIVE_CHUNK = 1024;
// How long a Stop keeps reading (and dropping) what a peer still sends after its
// sending side was shut down, waiting for the peer to close: closing a socket with
// unread input resets the connection, and the peer would lose what was written last.
constexpr int CLOSE_DRAIN_MS = 250;
// How much one read takes while a Stop drains a peer: far more than a read of data
// for the owner, so that all the peer queued before its end of stream passes well
// within CLOSE_DRAIN_MS even where each call is slow (under wine a read costs about
// a quarter of a millisecond: 1 KB reads drained some 4 MB a second, and a peer that
// flooded and echoed had its close seen only after the bound, its last input lost).
// The buffer is allocated once, when the drain begins.
constexpr int DRAIN_CHUNK = 256 * 1024;

// The owner's handle for one connection's receive state, opaque to the service.
using ConnectionSlot = std::uint32_t;
constexpr ConnectionSlot NO_SLOT = 0xFFFFFFFFu;

// The receive path: what a service reports about each of its connections, so that
// the owner keeps one receive state per connection, found by slot, never by key.
// For every connection: Opened once, before its first bytes; Received for each
// read, with the slot Opened returned; Closed once when it has ended (also at
// Stop), after its last bytes. All on the receive thread, so the calls of one
// service never overlap. The key stays valid until Closed returns.
class IConnectionReceiver {
public:
    virtual ConnectionSlot Opened(const char* peerKey) = 0;
    virtual void Received(ConnectionSlot slot, const char* peerKey, const char* data, int length) = 0;
    virtual void Closed(ConnectionSlot slot, const char* peerKey) = 0;

protected:
    IConnectionReceiver() = default;
    ~IConnectionReceiver() = default;  // the service never owns its receiver
};

class IService {
public:
    IService() = default;
    IService(const IService&) = delete;
    IService& operator=(const IService&) = delete;
    // Each derived destructor performs its own Stop first.
    virtual ~IService() = default;

    // Opens the transport and starts the service's threads; on false none runs.
    virtual bool Start() = 0;
    // Stop request; every connection's sending side is shut down first and its
    // remaining input read and discarded for a short bound (so what was written
    // reaches the peer), then every socket is closed and every thread joined.
    // Cuts any blocked write short. Always true.
    virtual bool Stop() = 0;
    // Writes all `length` bytes to the connection (client) or to every connected
    // peer (server), one writer at a time per connection, each write whole or the
    // connection shut down. Client: true when the connection took every byte.
    // Server: true when at least one connected peer took every byte.
    virtual bool Send(const char* data, int length) = 0;
    // Send that also tells how much of `data` went out, for a caller that writes
    // several packets at once and counts the whole ones taken: `length` when Send
    // would be true; otherwise the bytes the connection took before it failed
    // (client), or the most that any one peer took (server); 0 when none. A
    // service that only knows Send reports all or nothing.
    virtual int SendTaken(const char* data, int length) { return Send(data, length) ? length : 0; }
    // A short write (the heartbeat) from a caller that must not wait: the one
    // timer thread that runs every device's beat. Written at once when no other
    // write is under way and the connection has room; otherwise it waits, whole, to
    // follow the write under way (its writer takes it) or the next write or beat; a
    // newer one replaces one still waiting. A service whose Send never waits (the
    // default) sends it.
    virtual void SendOrDefer(const char* data, int length) { (void)Send(data, length); }
    // A write that never waits, for a caller that must not block (an event loop;
    // from any thread, as Send):
    // what the connection takes at once, from the start of `data`. 0: nothing was
    // taken (another writer is busy, or there is no room), and the caller queues
    // the bytes for a writer of its own; -1: there is no live connection. A result
    // between 0 and `length` leaves a packet torn: the caller's next Send or
    // SendTaken MUST begin with the rest, data + result onwards, before any other
    // byte (a heartbeat included), or the stream is corrupt. A service that cannot
    // write without waiting takes nothing.
    virtual int SendNow(const char* /*data*/, int /*length*/) { return 0; }

    // For an owner that is going away, from any thread and without blocking: a
    // Start under way on another thread ends soon and returns false, and every later
    // Start fails at once. A service whose Start never waits long (the default)
    // ignores it.
    virtual void EndStarts() {}

    // How a service that queues what a connection cannot take at once (TcpServer)
    // may cut a write when it keeps only part of it: at multiples of `bytes` from
    // the write's start (the last record of a write may be shorter), so that the
    // part SendTaken reports is what the caller counts (whole batches of frames).
    // 0, the default: a write is one record, kept whole or not at all. Set while
    // the service is stopped.
    void SetSendRecordBytes(int bytes) { sendRecordBytes = bytes < 0 ? 0 : bytes; }

    // Where a waiting host may take over the reading of a connection (non-null and
    // outliving the service; set while stopped). A service that does not offer its
    // reads ignores it; without one, only the service's own thread reads.
    void SetHandOver(ReceiveHandOver* handOver_) { sharedReading = handOver_; }

    // Where every connection's opening, reads and end go: non-null and outliving the
    // service's threads. Without one the service reads and drops what arrives.
    void SetReceiver(IConnectionReceiver* receiver_) { receiver = receiver_; }
    // Where the service reports the link and reads its timeouts (non-null, outliving
    // the service's threads); until set, a record of the service's own.
    void SetLink(LinkRecord* link_) { link = link_; }

protected:
    int SendRecordBytes() const { return sendRecordBytes; }
    ReceiveHandOver* HandOver() const { return sharedReading; }
    LinkRecord& Link() { return link != nullptr ? *link : ownLink; }

    // What a service's receive thread calls, in the order IConnectionReceiver states.
    ConnectionSlot NotifyOpened(const char* peerKey) { return receiver ? receiver->Opened(peerKey) : NO_SLOT; }
    void NotifyReceived(ConnectionSlot slot, const char* peerKey, const char* data, int length) {
        if (receiver) receiver->Received(slot, peerKey, data, length);
    }
    void NotifyClosed(ConnectionSlot slot, const char* peerKey) {
        if (receiver) receiver->Closed(slot, peerKey);
    }

private:
    IConnectionReceiver* receiver = nullptr;
    int sendRecordBytes = 0;
    ReceiveHandOver* sharedReading = nullptr;

private:
    LinkRecord* link = nullptr;
    LinkRecord ownLink{1};
};

}  // namespace canwire::internal
