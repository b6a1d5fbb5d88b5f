// What the library says about itself: its version and the words of a result.
// Both read only constant data, so unlike the commands they take no call
// lock: a host may ask them from any thread, also while a command waits.
#include "Unit1_dll/result_words.h"
#include "moltera7.h"
#include "moltera7_version.h"

extern "C" {

const char* MOLTERA7_CALL moltera7_version(void) { return MOLTERA7_VERSION; }

const char* MOLTERA7_CALL moltera7_result_text(const char* function, int32_t result) {
    return m7::words::result_words(function, result);
}

}  // extern "C"
