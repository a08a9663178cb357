// SocketcandSession: a client of socketcand's protocol (python-can's socketcand
// interface and the other tools of that protocol) on one channel of the device, in
// raw mode. The hub greets it with "< hi >", answers "< open canN >" and
// "< rawmode >" with "< ok >" (each alone: python-can reads each answer whole) and
// from then on sends it the channel's frames and error events; its
// "< send ... >" frames go to the device and the other clients. A command it may
// not send gets "< error ... >"; the second in a row closes it.
// Threading: as HubClient; the parser state is the loop thread's alone, `state`
// and `channel` are atomics read by Wants on the device's receive thread.
#pragma once

#include <atomic>
#include <string>

#include "tools/hub/hub_client.h"

namespace canwire::hub {

class SocketcandSession : public HubClient {
public:
    // Longest message taken between '<' and '>'.
    static constexpr std::size_t MAX_MESSAGE = 200;
    // Commands refused in a row before the client is closed.
    static constexpr int MAX_REFUSED_IN_A_ROW = 2;

    SocketcandSession(const internal::TcpSocket& socket, std::uint32_t number, std::int32_t linkTimeoutMs,
                      std::uint32_t channelCount, std::function<void()> wake);
    ~SocketcandSession() override { StopWriter(); }  // the writer calls Encode

    // Queues the greeting. Loop thread, once, before the first OnBytes.
    void Greet();
    bool Wants(const HubItem& item) const override;
    void Encode(const HubItem& item, std::string& out) override;
    void OnBytes(const char* data, int length, HubRouter& router) override;

private:
    enum class State : int { Greeted, Opened, Raw };
    void Handle(const std::string& message, HubRouter& router);
    void Refuse(const std::string& what);

    const std::uint32_t channelCount;
    std::atomic<State> state{State::Greeted};
    std::atomic<std::uint32_t> channel{0};
    bool inMessage = false;
    bool noise = false;  // bytes outside a message since the last one
    std::string message;
    int refusedInARow = 0;
};

}  // namespace canwire::hub
