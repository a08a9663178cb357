// Resource counts for leak checks, read from /proc/self (Linux).
// Threading: any thread.
#include <filesystem>
#include <system_error>
#include <thread>

#include "tests/support/process_counts.h"

namespace canwire::internal::testsupport {

namespace {

int CountEntries(const char* directory) {
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error) return -1;
    int count = 0;
    for (const auto& entry : it) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

int ThreadCount() {
    // A sanitizer runtime starts a helper thread of its own with the first thread
    // the process creates; create one first so that it is in every count.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    return CountEntries("/proc/self/task");
}

}  // namespace canwire::internal::testsupport
