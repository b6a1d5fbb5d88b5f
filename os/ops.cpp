#include "os/ops.h"

namespace m7 {
namespace {
const OsOps* g_ops = nullptr;
}  // namespace

const OsOps& os() { return g_ops ? *g_ops : default_os(); }

void set_os(const OsOps* ops) { g_ops = ops; }

}  // namespace m7
