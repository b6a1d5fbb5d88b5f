// Linked against MOLTERA7.dll through its import library, as a host built
// with the header would be: the references (decorated with their stdcall
// sizes in a 32-bit host, plain in a 64-bit one) must resolve to the DLL's
// undecorated exports. A port digit outside 1-9 opens nothing.
#include <cstdio>

#include "moltera7.h"

int main() {
    close_com();
    const int r = Init_com("0,9600,n,8,1");
    std::printf("%s import library: Init_com(\"0,9600,n,8,1\") = %d\n", r == -1 ? "PASS" : "FAIL", r);
    close_com();
    return r == -1 ? 0 : 1;
}
