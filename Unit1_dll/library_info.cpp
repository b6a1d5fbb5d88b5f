// What the library says about itself: its version and the words of a result.
// Both read only constant data, so unlike the commands they take no call
// lock: a host may ask them from any thread, also while a command waits.
#include "Unit1_dll/result_words.h"
#include "os/ops.h"
#include "moltera7.h"
#include "moltera7_version.h"

extern "C" {

const char* MOLTERA7_CALL moltera7_version(void) { return MOLTERA7_VERSION; }

const char* MOLTERA7_CALL moltera7_result_text(const char* function, int32_t result) {
    return m7::words::result_words(function, result);
}

#if !defined(_WIN32)
// Takes the lock (the text is written under it by the call before) but,
// unlike the commands, does not clear it.
size_t moltera7_last_error(char* text, size_t size) {
    const m7::OsOps& o = m7::os();
    o.lock();
    const std::size_t n = m7::last_failure(text, size);
    o.unlock();
    return n;
}
#endif

}  // extern "C"
