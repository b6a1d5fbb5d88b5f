#include "os/ops.h"

#include <cstdio>
#include <cstring>

namespace m7 {
namespace {
const OsOps* g_ops = nullptr;
bool g_secret = false;
int g_call_depth = 0;     // under the call lock
char g_failure[320] = {};  // under the call lock
}  // namespace

void note_failure(const char* call, const char* subject, const char* reason) {
    std::snprintf(g_failure, sizeof g_failure, "%s %s: %s", call ? call : "", subject ? subject : "",
                  reason ? reason : "");
}

std::size_t last_failure(char* text, std::size_t size) {
    const std::size_t n = std::strlen(g_failure);
    if (text && size > 0) {
        const std::size_t k = n < size - 1 ? n : size - 1;
        std::memcpy(text, g_failure, k);
        text[k] = '\0';
    }
    return n;
}

void wipe(void* bytes, std::size_t count) {
#if defined(__GLIBC__)
    explicit_bzero(bytes, count);
#else
    volatile unsigned char* b = static_cast<volatile unsigned char*>(bytes);
    while (count--) *b++ = 0;
#endif
}

const OsOps& os() { return g_ops ? *g_ops : default_os(); }

void set_os(const OsOps* ops) { g_ops = ops; }

// The table that took the lock releases it, even when a test swaps tables
// within the call.
CallLock::CallLock() : ops_(&os()) {
    ops_->lock();
    if (g_call_depth++ == 0) g_failure[0] = '\0';
}
CallLock::~CallLock() {
    --g_call_depth;
    ops_->unlock();
}

void set_wire_secret(bool on) { g_secret = on; }
bool wire_secret() { return g_secret; }

}  // namespace m7
