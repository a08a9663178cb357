// Hub: `canwire hub` as a whole: one process owns the device (DeviceLink) and
// serves other programs on up to two ports, the device's own protocol (canwire
// hosts connect to it as to the device) and socketcand's. Each client has its own
// queue and writer (HubClient), so that none slows the device or another; the
// registry (ClientRegistry) fans out what the device and the clients send.
// Design note: one thread (Run's) waits on the listeners, every client and a
// wake-up signal at once (a Poller, where each stays registered from its opening
// to its end), accepts, reads and retires clients; it never waits on a write to a
// client or the device (their writers do that; a frame it hands the device idle
// is written at once with a write that never waits). The device's receive
// thread posts what the device sends straight to the clients: onto their queues,
// and a lone frame to an idle client written at once, without waiting. While the device link is down the listeners are
// closed (new clients are refused) and the clients' connections have been ended
// in order, so that each client's own library sees the loss and reconnects.
// Threading: Start and Run on one thread; `stop` from any thread (seen within a
// loop turn); the ports from any thread. DeviceUp/DeviceDown come from the
// device's receive thread and only queue an event under `eventsMutex` (a leaf).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "tools/common/device_options.h"
#include "tools/hub/client_registry.h"
#include "tools/hub/device_link.h"

namespace canwire::hub {

struct HubOptions {
    cli::DeviceOptions device;
    bool serve = false;  // --serve
    std::string serveAddress = "127.0.0.1";
    std::uint16_t servePort = 0;  // 0: a free port, printed
    bool socketcand = false;  // --socketcand
    std::string socketcandAddress = "127.0.0.1";
    std::uint16_t socketcandPort = 0;
    std::uint32_t maxClients = 64;
};

class Hub : private DeviceSink, private HubRouter {
public:
    // `log` gets one line per client that comes or goes, per link drop and return,
    // and the summary (null: nothing is printed).
    Hub(const HubOptions& options, const std::atomic<bool>& stop, std::FILE* log);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Binds the ports and starts the device link (client mode: connects once, as
    // VCI_StartCAN does). False with a message.
    bool Start(std::string& error);
    // Serves until `stop`; then ends every client in order, stops the link and
    // prints the summary.
    void Run();

    std::uint16_t ServePort() const { return servePort.load(); }
    std::uint16_t SocketcandPort() const { return socketcandPort.load(); }
    std::size_t ClientCount() const { return registry.Count(); }

private:
    struct Listener {
        Protocol protocol = Protocol::Device;
        std::string address;
        std::uint16_t port = 0;
        internal::TcpSocket socket;
    };
    struct Live {
        std::shared_ptr<HubClient> client;
        std::int64_t finishBy = -1;  // ending in order: retired at this time at the latest
    };
    struct Served {
        std::uint32_t number = 0;
        Protocol protocol = Protocol::Device;
        std::string peer;
        std::uint64_t framesOut = 0;
        std::uint64_t framesIn = 0;
        std::uint64_t dropped = 0;
    };
    struct LinkEvent {
        bool up = false;
        std::string peer;
    };

    void DeviceUp(const std::string& peer) override;
    void DeviceDown(const std::string& peer) override;
    void FromDevice(const std::string& peer, const std::vector<internal::PacketView>& packets, std::int64_t hostMicros) override;
    void FromClient(HubClient& sender, const CanPacketBytes* packets, std::size_t count) override;

    bool OpenListener(Listener& listener, std::string& error);
    void CloseListener(Listener& listener);
    void OpenListeners(std::int64_t now);
    void CloseListeners();
    void HandleLinkEvents(std::int64_t now);
    void Accept(Listener& listener);
    void Refuse(Listener& listener, internal::TcpSocket& socket, const std::string& why);
    void Read(Live& live, std::int64_t now);
    void Look(std::int64_t now);  // writers ended, closes wanted, finish bounds
    void FinishAll(std::int64_t now);
    void Retire(std::size_t index, const std::string& why);
    void Turn(std::int32_t waitMs);
    void Log(const std::string& line) const;
    void PrintSummary() const;

    const HubOptions options;
    const std::atomic<bool>& stop;
    std::FILE* log;
    ClientRegistry registry;
    DeviceLink device;
    internal::platform::WakeSignal wake;
    // The loop's waits: `watching` holds the wake-up, the open listeners and every
    // client; `heldBack` the first two only, for the turns in which the clients are
    // not read (the device's queue is long). Their tokens: see hub.cpp.
    internal::platform::Poller watching;
    internal::platform::Poller heldBack;
    std::vector<std::uint32_t> readyTokens;
    std::vector<Listener> listeners;
    bool listening = false;
    bool linkUp = false;
    std::uint32_t devicesUp = 0;  // device connections made less those gone, by the events seen
    std::int64_t retryListenAt = -1;
    std::vector<Live> live;
    std::vector<Served> served;
    std::uint32_t clientsMade = 0;
    std::uint64_t framesFromClients = 0;
    std::vector<char> readBuffer;
    std::vector<HubItem> loopback;  // FromClient's, reused
    std::atomic<std::uint16_t> servePort{0};
    std::atomic<std::uint16_t> socketcandPort{0};

    std::mutex eventsMutex;  // guards `events`; a leaf
    std::vector<LinkEvent> events;
};

}  // namespace canwire::hub
