/* The smallest C host: links the installed library and calls it.
 *
 *   consumer_c             close_com twice (nothing open), exit 0
 *   consumer_c SETTINGS    Init_com(SETTINGS), exit 0 when it answers 1
 *
 * The first line printed is the version the header announces. */
#include <stdio.h>

#include <moltera7.h>
#include <moltera7_version.h>

int main(int argc, char** argv) {
    int32_t r;
    printf("moltera7 %s\n", MOLTERA7_VERSION);
    if (argc < 2) {
        moltera7_set_escape_query(NULL);
        close_com();
        close_com();
        printf("close_com: linked\n");
        return 0;
    }
    r = Init_com(argv[1]);
    printf("Init_com(\"%s\") = %d\n", argv[1], (int)r);
    close_com();
    return r == 1 ? 0 : 1;
}
