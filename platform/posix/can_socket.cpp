// SocketCAN for the canwire bridge (see platform/can_socket.h): a raw CAN socket
// (linux/can/raw.h) read with recvmsg, which also brings the kernel's drop counter
// (SO_RXQ_OVFL) and whether a frame is the socket's own (MSG_CONFIRM); interfaces
// made and removed with rtnetlink (RTM_NEWLINK, RTM_DELLINK).
// Threading: see platform/can_socket.h.
#include "platform/can_socket.h"

#include <cerrno>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/can/vxcan.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace canwire::internal::platform {

static_assert(CAN_ID_EXTENDED == CAN_EFF_FLAG && CAN_ID_REMOTE == CAN_RTR_FLAG && CAN_ID_ERROR == CAN_ERR_FLAG,
              "the flag bits are SocketCAN's");
static_assert(CAN_INTERFACE_NAME_MAX + 1 == IFNAMSIZ, "interface names are IFNAMSIZ long");

namespace {

// Asked for the receive buffer: each queued frame costs the kernel about 1 KB
// (its socket buffer), so 4 MiB holds several thousand frames of a burst.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// poll for `events` on one descriptor, restarted after a signal.
int PollOne(int fd, short events, std::int32_t timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, timeoutMs);
        if (result < 0 && errno == EINTR) continue;
        return result;
    }
}

void PauseMs(std::int32_t ms) { (void)::poll(nullptr, 0, ms); }

}  // namespace

CanSocket::~CanSocket() {
    if (fd >= 0) ::close(fd);
}

bool CanSocket::Open(const std::string& name, std::string& error) {
    if (name.empty() || name.size() > CAN_INTERFACE_NAME_MAX) {
        error = "'" + name + "' is not an interface name";
        return false;
    }
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        error = "no interface '" + name + "'";
        return false;
    }
    const int s = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        error = Reason("this kernel has no CAN sockets (modprobe can-raw)", errno);
        return false;
    }
    const int off = 0;
    const int on = 1;
    const can_err_mask_t allErrors = CAN_ERR_MASK;
    int buffer = kReceiveBufferBytes;
    // The buffer: the privileged call goes past the system's limit; the plain one
    // is capped by it. Either is only an improvement, not a condition.
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::setsockopt(s, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off) != 0 ||
        ::setsockopt(s, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &on, sizeof on) != 0 ||
        ::setsockopt(s, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0 ||
        ::setsockopt(s, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &allErrors, sizeof allErrors) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
        error = Reason("cannot set up a CAN socket on '" + name + "'", errno);
        ::close(s);
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) == 0) {
        error = "interface '" + name + "' is down (ip link set up " + name + ")";
        ::close(s);
        return false;
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int why = errno;
        error = why == ENODEV ? "'" + name + "' is not a CAN interface"
                              : Reason("cannot bind a CAN socket to '" + name + "'", why);
        ::close(s);
        return false;
    }
    fd = s;
    return true;
}

bool CanSocket::WaitReadable(std::int32_t timeoutMs) const { return PollOne(fd, POLLIN, timeoutMs) > 0; }

int CanSocket::ReadNow(CanRead* reads, std::size_t capacity) {
    std::size_t count = 0;
    while (count < capacity) {
        canfd_frame frame{};
        iovec part{&frame, sizeof frame};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Down for now (the error is reported once): nothing to read, not a failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENETDOWN) break;
            return count > 0 ? static_cast<int>(count) : -1;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        }
        if ((message.msg_flags & MSG_CONFIRM) != 0) continue;  // our own write coming back
        CanRead& read = reads[count];
        if (n == static_cast<ssize_t>(CANFD_MTU)) {
            read.kind = CanReadKind::FdFrame;
            read.frame = CanWireFrame{};
            read.frame.canId = frame.can_id;
            ++count;
            continue;
        }
        if (n != static_cast<ssize_t>(CAN_MTU)) continue;  // no other size exists for a raw socket
        const auto* classic = reinterpret_cast<const can_frame*>(&frame);
        read.kind = CanReadKind::Frame;
        read.frame.canId = classic->can_id;
        read.frame.length = classic->len > CAN_MAX_DLEN ? CAN_MAX_DLEN : classic->len;
        read.frame.len8Dlc = classic->len == CAN_MAX_DLEN && classic->len8_dlc > CAN_MAX_DLEN ? classic->len8_dlc : 0;
        std::memcpy(read.frame.data, classic->data, sizeof read.frame.data);
        ++count;
    }
    return static_cast<int>(count);
}

bool CanSocket::Write(const CanWireFrame& frame, std::int32_t timeoutMs) {
    can_frame out{};
    out.can_id = frame.canId;
    out.len = frame.length > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.length;
    out.len8_dlc = frame.len8Dlc;
    std::memcpy(out.data, frame.data, sizeof out.data);
    std::int32_t waited = 0;
    for (;;) {
        const ssize_t n = ::send(fd, &out, sizeof out, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof out)) return true;
        if (n >= 0 || (errno != EINTR && errno != ENOBUFS && errno != EAGAIN)) return false;
        if (errno == EINTR) continue;
        if (waited >= timeoutMs) return false;
        // A full socket buffer says when it has room; a full interface queue does
        // not, so that is polled every millisecond.
        if (errno == EAGAIN) (void)PollOne(fd, POLLOUT, 1);
        else PauseMs(1);
        ++waited;
    }
}

// --- rtnetlink -------------------------------------------------------------

namespace {

// One netlink request being built: the header, an ifinfomsg, then attributes,
// each padded to 4 bytes; a nested attribute's length is filled in when it ends.
class LinkRequest {
public:
    LinkRequest(std::uint16_t type, std::uint16_t flags) : bytes(NLMSG_SPACE(sizeof(ifinfomsg)), 0) {
        auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header->nlmsg_seq = 1;
        Info()->ifi_family = AF_UNSPEC;
    }
    ifinfomsg* Info() { return reinterpret_cast<ifinfomsg*>(bytes.data() + NLMSG_HDRLEN); }
    void Add(std::uint16_t type, const void* data, std::size_t length) {
        const std::size_t at = bytes.size();
        bytes.resize(at + RTA_SPACE(length), 0);
        auto* attribute = reinterpret_cast<rtattr*>(bytes.data() + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        if (length > 0) std::memcpy(bytes.data() + at + RTA_LENGTH(0), data, length);
    }
    void AddText(std::uint16_t type, const std::string& text) { Add(type, text.c_str(), text.size() + 1); }
    std::size_t Begin(std::uint16_t type) {
        const std::size_t at = bytes.size();
        Add(type, nullptr, 0);
        return at;
    }
    // Raw bytes inside a nest (vxcan's peer carries an ifinfomsg of its own).
    void AddRaw(const void* data, std::size_t length) {
        const std::size_t at = bytes.size();
        bytes.resize(at + NLMSG_ALIGN(length), 0);
        std::memcpy(bytes.data() + at, data, length);
    }
    void End(std::size_t at) {
        reinterpret_cast<rtattr*>(bytes.data() + at)->rta_len = static_cast<unsigned short>(bytes.size() - at);
    }
    // Sends the request and reads the kernel's answer: 0, or the errno it gave.
    int Run() {
        reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<std::uint32_t>(bytes.size());
        const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (s < 0) return errno;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int result = 0;
        if (::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
            result = errno;
        } else {
            alignas(nlmsghdr) char answer[4096];
            result = EIO;
            // The acknowledgement comes within the kernel's handling of the request;
            // a second is far more than it takes.
            if (PollOne(s, POLLIN, 1000) > 0) {
                const ssize_t n = ::recv(s, answer, sizeof answer, 0);
                const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
                if (n >= static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)) && header->nlmsg_type == NLMSG_ERROR) {
                    const auto* status = reinterpret_cast<const nlmsgerr*>(answer + NLMSG_HDRLEN);
                    result = -status->error;
                }
            }
        }
        ::close(s);
        return result;
    }

private:
    std::vector<char> bytes;
};

int SetUp(const std::string& name) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return ENODEV;
    LinkRequest request(RTM_NEWLINK, 0);
    request.Info()->ifi_index = static_cast<int>(index);
    request.Info()->ifi_flags = IFF_UP;
    request.Info()->ifi_change = IFF_UP;
    return request.Run();
}

}  // namespace

bool CanInterfaceExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

bool CreateCanInterface(const std::string& name, VirtualCanKind kind, const std::string& peer, std::string& error) {
    const char* kindName = kind == VirtualCanKind::Vcan ? "vcan" : "vxcan";
    LinkRequest request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    request.AddText(IFLA_IFNAME, name);
    const std::size_t linkInfo = request.Begin(IFLA_LINKINFO);
    request.AddText(IFLA_INFO_KIND, kindName);
    if (kind == VirtualCanKind::Vxcan) {
        const std::size_t data = request.Begin(IFLA_INFO_DATA);
        const std::size_t peerInfo = request.Begin(VXCAN_INFO_PEER);
        ifinfomsg peerHeader{};
        request.AddRaw(&peerHeader, sizeof peerHeader);
        request.AddText(IFLA_IFNAME, peer);
        request.End(peerInfo);
        request.End(data);
    }
    request.End(linkInfo);
    const int created = request.Run();
    if (created != 0) {
        const std::string what = std::string("cannot create ") + kindName + " interface '" + name + "'";
        if (created == EPERM || created == EACCES)
            error = what + ": creating interfaces needs CAP_NET_ADMIN (run as root, or create it with ip link)";
        else if (created == EOPNOTSUPP)
            error = what + ": the kernel has no " + kindName + " support (modprobe " + kindName + ")";
        else
            error = Reason(what, created);
        return false;
    }
    int up = SetUp(name);
    if (up == 0 && kind == VirtualCanKind::Vxcan) up = SetUp(peer);
    if (up != 0) {
        error = Reason("created '" + name + "' but cannot set it up", up);
        DeleteCanInterface(name);
        return false;
    }
    return true;
}

bool DeleteCanInterface(const std::string& name) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return false;
    LinkRequest request(RTM_DELLINK, 0);
    request.Info()->ifi_index = static_cast<int>(index);
    return request.Run() == 0;
}

}  // namespace canwire::internal::platform
