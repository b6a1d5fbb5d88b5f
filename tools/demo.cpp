#include "verbs.h"
namespace m7::cli {
int run_demo(const DemoOptions&) { return 3; }
}
