// POSIX (Linux) side of the benchmarks' OS layer: loopback sockets, epoll, CPU
// clocks, the precise sleep and child processes. MSG_NOSIGNAL on every send, so a
// peer that went away fails the write instead of killing the benchmark.
// Threading: see bench/bench_os.h; nothing here keeps state beyond its objects.
#include "bench/bench_os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this; ChildProcess::Start passes it on so that a child
// inherits the environment.
extern char** environ;

namespace bench {

namespace {

// Port and address go in network byte order, as the socket calls expect.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Joins both parts of the clock reading: 2 s and 500,000,000 ns give 2.5.
double Seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The last stretch of a precise sleep is spun: the OS sleep overshoots by tens of
// microseconds on a busy machine.
constexpr auto SPIN_STRETCH = std::chrono::microseconds(150);

}  // namespace

// A descriptor of -1 marks an empty or moved-from Socket, which has nothing to close.
Socket::~Socket() {
    if (fd >= 0) ::close(fd);
}

// Closes the descriptor held so far before taking over the other's, so assigning an empty Socket()
// is a way to close a connection. The self check keeps an object from closing the descriptor it is
// about to keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// Port 0 lets the kernel pick a free port, which LocalPort() then tells. A failure at any step
// yields an invalid Socket, and the half-made listener is closed by its destructor.
Socket Socket::ListenLoopback(std::uint16_t port, int backlog) {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.Valid()) return listener;
    // Lets a new run bind a fixed port while old connections on it are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Loopback(port);
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, backlog) != 0) {
        return Socket();
    }
    return listener;
}

Socket Socket::ConnectLoopback(std::uint16_t port) {
    Socket connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.Valid()) return connection;
    const sockaddr_in address = Loopback(port);
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Socket();
    return connection;
}

// A timeout of 0 only polls, so an epoll loop isn't held up by a connection that has vanished
// since its event. Timeout and failed accept both give an invalid Socket.
Socket Socket::Accept(int timeoutMs) const {
    if (!WaitReadable(timeoutMs)) return Socket();
    return Socket(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
}

std::uint16_t Socket::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// Turns off Nagle's algorithm, which could hold back a small packet until earlier data is
// acknowledged and so distort latency figures.
void Socket::SetNoDelay() const {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Socket::SetNonBlocking() const {
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Ends the connection in both directions but keeps the descriptor open, so another thread blocked
// in recv() on it returns and the number can't be reused under that thread. The destructor does
// the closing.
void Socket::Shutdown() const {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// send() may take only part of the data: if it accepts 60 of 100 bytes, the loop moves on by 60
// and offers the remaining 40. After a false result, part of the data may already have gone out.
bool Socket::SendAll(const void* data, std::size_t length) const {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns 0 when the peer has closed and -1 on an error; an interrupting signal just restarts the
// read.
long Socket::Receive(void* buffer, std::size_t capacity) const {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode. The results differ
// from Receive: 0 means no data yet, and an orderly close, where recv() returns 0, becomes -1 like
// an error.
long Socket::ReceiveNow(void* buffer, std::size_t capacity) const {
    const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

// False means the stream ended or failed early, with the buffer possibly filled in part.
bool Socket::ReceiveExact(void* buffer, std::size_t length) const {
    char* at = static_cast<char*>(buffer);
    while (length > 0) {
        const long n = Receive(at, length);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// poll() also reports hang-ups and errors, so true means a read won't block, not that data is
// there. A negative timeout waits without limit.
bool Socket::WaitReadable(int timeoutMs) const {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
}

// The temporary listener is closed before the function returns, so the port is free for the caller
// to bind but not reserved.
std::uint16_t FreeLoopbackPort() { return Socket::ListenLoopback(0, 1).LocalPort(); }

Epoll::Epoll() : fd(::epoll_create1(EPOLL_CLOEXEC)) {}

Epoll::~Epoll() {
    if (fd >= 0) ::close(fd);
}

// Without EPOLLET the watch is level-triggered: data left unread is reported again by the next
// Wait, so a loop may do one read per event.
bool Epoll::Add(int watched, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return ::epoll_ctl(fd, EPOLL_CTL_ADD, watched, &event) == 0;
}

// Hands back at most 128 tags a call; further ready descriptors come up in later calls. An error,
// an interrupting signal included, looks like a timeout: no tags and 0.
int Epoll::Wait(std::vector<std::uint64_t>& tags, int timeoutMs) {
    epoll_event events[128];
    const int n = ::epoll_wait(fd, events, 128, timeoutMs);
    tags.clear();
    for (int i = 0; i < n; ++i) tags.push_back(events[i].data.u64);
    return n < 0 ? 0 : n;
}

// Sums the CPU time of all the process's threads, so a caller wanting a share of it must subtract
// what its own helper threads used.
double ProcessCpuSeconds() { return Seconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }

std::size_t ResidentBytes() {
    // /proc/self/statm: total and resident size in pages, then more.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long total = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &total, &resident);
    std::fclose(statm);
    if (read != 2) return 0;
    // The kernel counts in pages: 2,500 resident pages of 4,096 bytes give 10,240,000 bytes.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t ProcessThreads() {
    // /proc/self/status: "Threads:\t<n>".
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long threads = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // Lines with another label convert nothing, so the scan goes on until the match; without
        // one the result stays 0.
        if (std::sscanf(line, "Threads: %lu", &threads) == 1) break;
    }
    std::fclose(status);
    return static_cast<std::size_t>(threads);
}

// Reads another thread's CPU clock. The thread must not have been joined yet, since its handle
// names no thread afterwards.
double ThreadCpuSeconds(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0.0;
    return Seconds(clock);
}

// For a deadline 1 ms away it sleeps about 850 µs and spins through the last 150. The spin counts
// as CPU time of the calling thread. A deadline already past returns at once.
void SleepUntilPrecise(Clock::time_point deadline) {
    const auto coarse = deadline - SPIN_STRETCH;
    if (Clock::now() < coarse) std::this_thread::sleep_until(coarse);
    while (Clock::now() < deadline) {
    }
}

// Kills a child not yet waited for, then reaps it so that no zombie stays behind. After an
// explicit Wait() pid is -1 and nothing is done here.
ChildProcess::~ChildProcess() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        Wait();
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    // The pointers borrow the strings in `argv`, which outlive the spawn call; the closing null
    // pointer marks the end of the list.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Runs after the open above, so stderr joins stdout on the same file and shares its write
        // position.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t child = -1;
    // posix_spawnp looks a bare program name up in PATH and returns the error number itself
    // instead of setting errno.
    const int result = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    pid = child;
    return true;
}

// Gives the exit code, so a child that ends with exit(3) yields 3, and -1 if a signal ended it or
// there is no child.
int ChildProcess::Wait() {
    if (pid <= 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The process ID may be reused once the child is reaped, so it is forgotten here and can't be
    // killed or waited for twice.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tries each PATH entry in turn. An empty entry stands for the current directory, so
// "/bin::/usr/bin" checks /bin, then ".", then /usr/bin.
bool ProgramInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string folders(path);
    std::size_t start = 0;
    // The comparison includes equality so that the empty entry after a trailing colon is still
    // tried.
    while (start <= folders.size()) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink() doesn't terminate its result, so the string is built from the returned length.
    std::string full(path, static_cast<std::size_t>(n));
    const std::size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string MachineSummary() {
    utsname name{};
    ::uname(&name);
    return std::to_string(std::thread::hardware_concurrency()) + " cores, Linux " + name.release;
}

}  // namespace bench
