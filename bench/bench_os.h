// The benchmarks' own OS layer: loopback TCP sockets for the raw baselines and the
// simulated devices, an epoll set, CPU clocks, a precise sleep and child processes.
// Only bench/platform/posix/bench_os.cpp includes OS headers; the benchmark programs see
// this header alone.
// Threading: a Socket or Epoll is used by one thread at a time, except Shutdown,
// which any thread may call to wake a thread blocked in the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// One owned TCP socket descriptor, closed when the owner goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd_) : fd(fd_) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Valid() const { return fd >= 0; }
    int Fd() const { return fd; }

    // A listener on 127.0.0.1; port 0 picks a free one, read back with LocalPort.
    static Socket ListenLoopback(std::uint16_t port, int backlog);
    // Blocking connect to 127.0.0.1:port; an invalid Socket on failure.
    static Socket ConnectLoopback(std::uint16_t port);
    // Waits up to timeoutMs for a connection on this listener.
    Socket Accept(int timeoutMs) const;
    std::uint16_t LocalPort() const;

    void SetNoDelay() const;        // TCP_NODELAY: each write leaves at once
    void SetNonBlocking() const;
    void Shutdown() const;          // wakes a thread blocked in this socket
    // Writes all bytes (blocking); false when the peer is gone.
    bool SendAll(const void* data, std::size_t length) const;
    // One blocking read: the count, 0 when the peer closed, -1 on error.
    long Receive(void* buffer, std::size_t capacity) const;
    // One read that does not wait: the count, 0 when nothing is there, -1 when the
    // peer closed or on error.
    long ReceiveNow(void* buffer, std::size_t capacity) const;
    // Reads exactly `length` bytes; false when the peer closed first.
    bool ReceiveExact(void* buffer, std::size_t length) const;
    // Waits up to timeoutMs for the socket to become readable.
    bool WaitReadable(int timeoutMs) const;

private:
    int fd = -1;
};

// A port that was free on 127.0.0.1 a moment ago (for the library's server mode,
// which binds a port it is given rather than one it picks).
std::uint16_t FreeLoopbackPort();

// A level-triggered epoll set of readable descriptors, each tagged with a number.
class Epoll {
public:
    Epoll();
    ~Epoll();
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;
    bool Add(int fd, std::uint64_t tag);
    // Fills `tags` with the ready descriptors' tags; waits up to timeoutMs.
    int Wait(std::vector<std::uint64_t>& tags, int timeoutMs);

private:
    int fd;
};

// CPU seconds used so far by the whole process (all threads) and by the calling thread.
double ProcessCpuSeconds();
double ThreadCpuSeconds();
// Resident memory of this process now, in bytes (0 when it cannot be read).
std::size_t ResidentBytes();
// Threads of this process now (0 when they cannot be counted).
std::size_t ProcessThreads();
// CPU seconds used so far by another thread of this process.
double ThreadCpuSeconds(std::thread& thread);

// Sleeps until `deadline` to within a few microseconds: the OS sleep for most of the
// way, then a spin for the last stretch (a simulated bus needs that precision).
void SleepUntilPrecise(Clock::time_point deadline);

// A child process, started from an argument list, that is waited for (and killed
// first, if still running) when the owner goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Starts argv[0] (looked up in PATH) with its output to `outputFile` (empty: ours).
    bool Start(const std::vector<std::string>& argv, const std::string& outputFile);
    // Waits for the end; the exit code, or -1 when it died or did not start.
    int Wait();

private:
    int pid = -1;
};

// True when `program` is found in PATH.
bool ProgramInPath(const std::string& program);
// The folder of the running executable.
std::string ExecutableDirectory();
// The machine in a few words: core count and kernel release.
std::string MachineSummary();

}  // namespace bench
