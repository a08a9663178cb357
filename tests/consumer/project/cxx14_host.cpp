// A C++ host whose own target asks for C++14: the imported canwire::canwire target
// carries cxx_std_17, so CMake compiles it as C++17 and the C++ header builds
// (without that it would stop at the header's C++17 message).
// Threading: main thread only.
#include <iostream>

#include "canwire/canwire.hpp"

int main() {
    std::cout << canwire::Frame::parse("123#1122") << '\n';
    return __cplusplus >= 201703L ? 0 : 1;
}
