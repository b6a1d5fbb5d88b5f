#include "os/ops.h"

namespace m7 {
namespace {
const OsOps* g_ops = nullptr;
bool g_secret = false;
}  // namespace

const OsOps& os() { return g_ops ? *g_ops : default_os(); }

void set_os(const OsOps* ops) { g_ops = ops; }

// The table that took the lock releases it, even when a test swaps tables
// within the call.
CallLock::CallLock() : ops_(&os()) { ops_->lock(); }
CallLock::~CallLock() { ops_->unlock(); }

void set_wire_secret(bool on) { g_secret = on; }
bool wire_secret() { return g_secret; }

}  // namespace m7
