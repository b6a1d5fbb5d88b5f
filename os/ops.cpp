#include "os/ops.h"

#include <cstdio>
#include <cstring>

namespace m7 {
namespace {
const OsOps* g_ops = nullptr;
const ContextHooks* g_hooks = nullptr;
CallContext g_exports_context;

// Per thread: what the call running on it writes to, so that no other
// thread's call wipes or waits on a reason this thread has not read yet.
thread_local bool t_secret = false;
thread_local char t_failure[kFailureTextMax] = {};
thread_local char* t_failure_sink = nullptr;
thread_local CallContext* t_context = nullptr;
}  // namespace

char* thread_failure() { return t_failure; }

void note_failure(const char* call, const char* subject, const char* reason) {
    std::snprintf(t_failure_sink ? t_failure_sink : t_failure, kFailureTextMax, "%s %s: %s", call ? call : "",
                  subject ? subject : "", reason ? reason : "");
}

std::size_t failure_text(const char* record, char* text, std::size_t size) {
    const std::size_t n = strnlen(record, kFailureTextMax - 1);
    if (text && size > 0) {
        const std::size_t k = n < size - 1 ? n : size - 1;
        std::memcpy(text, record, k);
        text[k] = '\0';
    }
    return n;
}

std::size_t last_failure(char* text, std::size_t size) { return failure_text(t_failure, text, size); }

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

CallContext& exports_context() { return g_exports_context; }
CallContext& current_context() { return t_context ? *t_context : g_exports_context; }

void set_context_hooks(const ContextHooks* hooks) { g_hooks = hooks; }

void release_context(CallContext& context) {
    if (g_hooks && g_hooks->released) g_hooks->released(context);
}

FailureSink::FailureSink(char* record) : previous_(t_failure_sink) {
    record[0] = '\0';
    t_failure_sink = record;
}
FailureSink::~FailureSink() { t_failure_sink = previous_; }

CallScope::CallScope(CallContext& context, char* failure)
    : context_(context), previous_context_(t_context), previous_failure_(t_failure_sink) {
    t_context = &context;
    t_failure_sink = failure;
    if (context.depth++ == 0) {
        ++context.calls;
        context.call = nullptr;
        failure[0] = '\0';
    }
}

CallScope::~CallScope() {
    if (--context_.depth == 0 && g_hooks && g_hooks->call_ended) g_hooks->call_ended(context_);
    t_context = previous_context_;
    t_failure_sink = previous_failure_;
}

OpsLock::OpsLock() : ops_(&os()) { ops_->lock(); }
OpsLock::~OpsLock() { ops_->unlock(); }

CallLock::CallLock() : scope_(g_exports_context, t_failure) {}

void set_wire_secret(bool on) { t_secret = on; }
bool wire_secret() { return t_secret; }

}  // namespace m7
