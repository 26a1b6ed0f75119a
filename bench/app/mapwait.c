/* Starts a program on the current X display, reports the milliseconds from
 * its start until it maps a top-level window whose name contains a given
 * text, lets it run a little longer, ends it and reports its peak resident
 * memory.
 *
 *   mapwait TITLE SETTLE_MS TIMEOUT_MS -- PROGRAM [ARGS...]
 *   prints: "<ms to window> <peak RSS in KiB>", exit 0; 1 on time-out.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static int name_matches(Display* d, Window w, const char* title) {
    /* Qt and most toolkits set _NET_WM_NAME (UTF-8) and WM_NAME. */
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    int found = 0;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success && data) {
        found = strstr((char*)data, title) != NULL;
        XFree(data);
    }
    if (!found) {
        char* name = NULL;
        if (XFetchName(d, w, &name) && name) {
            found = strstr(name, title) != NULL;
            XFree(name);
        }
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc < 6 || strcmp(argv[4], "--") != 0) {
        fprintf(stderr, "usage: %s TITLE SETTLE_MS TIMEOUT_MS -- PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const char* title = argv[1];
    const int settle = atoi(argv[2]);
    const int timeout = atoi(argv[3]);

    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "mapwait: cannot open display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);

    const double start = now_ms();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[5], argv + 5);
        _exit(127);
    }
    setpgid(child, child);

    double shown = -1;
    while (shown < 0) {
        double left = timeout - (now_ms() - start);
        if (left <= 0) break;
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify && name_matches(d, e.xmap.window, title)) {
                shown = now_ms() - start;
                break;
            }
        }
        if (shown >= 0) break;
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, left > 50 ? 50 : (int)left);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            fprintf(stderr, "mapwait: %s ended before showing a window\n", argv[5]);
            return 1;
        }
    }
    if (shown >= 0) usleep((useconds_t)settle * 1000);
    kill(-child, SIGTERM);
    int status;
    struct rusage usage;
    for (int i = 0; i < 50; ++i) {
        if (wait4(child, &status, WNOHANG, &usage) == child) goto reaped;
        usleep(100000);
    }
    kill(-child, SIGKILL);
    wait4(child, &status, 0, &usage);
reaped:
    if (shown < 0) {
        fprintf(stderr, "mapwait: no window named \"%s\" within %d ms\n", title, timeout);
        return 1;
    }
    printf("%.1f %ld\n", shown, usage.ru_maxrss);
    return 0;
}
