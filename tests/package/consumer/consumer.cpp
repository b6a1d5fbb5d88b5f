// A C++ host: the header must work under C++ linkage with the exact types
// hosts rely on, and a captureless lambda must serve as the Escape query.
#include <cstdio>
#include <string>
#include <type_traits>

#include <moltera7.h>
#include <moltera7_version.h>

static_assert(std::is_same<decltype(&Init_com), int32_t (*)(const char*)>::value, "Init_com");
static_assert(std::is_same<decltype(&close_com), void (*)()>::value, "close_com");
static_assert(std::is_same<decltype(&rd_ic), int32_t (*)(int32_t, int32_t, int32_t, unsigned char*)>::value,
              "rd_ic");
static_assert(std::is_same<decltype(&Readkey), int32_t (*)(const char*, char*, int32_t)>::value, "Readkey");
static_assert(MOLTERA7_VERSION_NUMBER ==
                  MOLTERA7_VERSION_MAJOR * 10000 + MOLTERA7_VERSION_MINOR * 100 + MOLTERA7_VERSION_PATCH,
              "version number");

int main(int argc, char** argv) {
    std::printf("moltera7 %s\n", MOLTERA7_VERSION);
    moltera7_set_escape_query([]() -> int { return 0; });
    if (argc < 2) {
        close_com();
        moltera7_set_escape_query(nullptr);
        std::printf("close_com: linked\n");
        return 0;
    }
    const std::string settings = argv[1];
    const int32_t r = Init_com(settings.c_str());
    std::printf("Init_com(\"%s\") = %d\n", settings.c_str(), static_cast<int>(r));
    close_com();
    moltera7_set_escape_query(nullptr);
    return r == 1 ? 0 : 1;
}
