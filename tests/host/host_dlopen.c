/* A host as hosts are: loads the library with dlopen, finds its entry points
 * by name and opens the link to a terminal that sits on a pty. The terminal
 * thread answers the handshake 1B 65 with 1B 79.
 *
 * Usage: host_dlopen path/to/libmoltera7.so */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int32_t (*init_com_fn)(const char*);
typedef void (*close_com_fn)(void);

/* The terminal: waits up to 5 s for ESC 'e' and answers ESC 'y'. */
static void* terminal(void* arg) {
    const int master = *(const int*)arg;
    unsigned char previous = 0;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        unsigned char b;
        if (poll(&p, 1, 5000) <= 0 || read(master, &b, 1) != 1) return NULL;
        if (previous == 0x1B && b == 0x65) {
            const unsigned char answer[] = {0x1B, 0x79};
            if (write(master, answer, sizeof answer) != (ssize_t)sizeof answer) return NULL;
            return (void*)1;
        }
        previous = b;
    }
}

static int find(void* library, const char* name, void* fn, size_t size) {
    void* symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "no entry point %s: %s\n", name, dlerror());
        return 0;
    }
    memcpy(fn, &symbol, size); /* object pointer to function pointer, as POSIX allows */
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s libmoltera7.so\n", argv[0]);
        return 2;
    }
    alarm(30); /* a stuck exchange fails the test instead of stalling the run */

    int master = -1;
    int slave = -1;
    char name[256] = {0};
    if (openpty(&master, &slave, name, NULL, NULL) != 0) {
        perror("openpty");
        return 1;
    }
    setenv("MOLTERA7_COM1", name, 1);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    init_com_fn init_com = NULL;
    close_com_fn close_com = NULL;
    if (!find(library, "Init_com", &init_com, sizeof init_com) ||
        !find(library, "close_com", &close_com, sizeof close_com))
        return 1;

    pthread_t thread;
    if (pthread_create(&thread, NULL, terminal, &master) != 0) return 1;
    const int32_t opened = init_com("1,9600,n,8,1");
    close_com();
    void* answered = NULL;
    pthread_join(thread, &answered);

    /* A port that does not exist is -1, not a crash or a hang. */
    setenv("MOLTERA7_COM1", "/nonexistent/line", 1);
    const int32_t missing = init_com("1,9600,n,8,1");
    close_com();

    printf("Init_com on %s: %d (terminal %s); on a missing port: %d\n", name, (int)opened,
           answered ? "answered" : "saw no handshake", (int)missing);
    dlclose(library);
    close(master);
    close(slave);
    return opened == 1 && answered && missing == -1 ? 0 : 1;
}
