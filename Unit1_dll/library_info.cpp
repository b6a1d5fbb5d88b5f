// What the library says about itself: its version and the words of a result.
// None of them takes a call lock: a host may ask them from any thread, also
// while a command waits.
#include "Unit1_dll/result_words.h"
#include "os/ops.h"
#include "moltera7.h"
#include "moltera7_version.h"

extern "C" {

const char* MOLTERA7_CALL moltera7_version(void) { return MOLTERA7_VERSION; }

const char* MOLTERA7_CALL moltera7_result_text(const char* function, int32_t result) {
    return m7::words::result_words(function, result);
}

// The calling thread's own record: no lock, and nothing another thread
// does can wipe it or hold it up.
size_t MOLTERA7_CALL moltera7_last_error(char* text, size_t size) { return m7::last_failure(text, size); }

}  // extern "C"
