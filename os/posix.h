// The POSIX provider's own pieces that its tests reach directly.
#pragma once

#include <cstddef>

namespace m7 {

// Writes into `path` the device that a port name stands for: the value of
// MOLTERA7_COMn when that variable is set and not empty, else /dev/ttyS(n-1).
// Only "com1" to "com9" name a port. False for any other name, or when the
// path does not fit in `size` bytes with its terminating zero.
bool port_device_path(const char* name, char* path, std::size_t size);

}  // namespace m7
