/* The guest's /init (run-in-bochs.sh builds it static): mounts devtmpfs and
 * proc, puts the serial console on standard input, output and error, runs
 * /prog with the arguments listed in /args (one per line), prints one line
 *     POLY1305-BOCHS-STATUS: N
 * with the program's exit status (128 + the signal number where a signal
 * ended it), and powers the machine off: "Shutdown" to Bochs's port 0x8900,
 * then the kernel's power-off in case that port is not there. The host reads
 * the status from that line, since Bochs itself exits 1 on every shutdown. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

enum { kMaxArgs = 256 };

static void power_off(void) {
    /* Written is not sent: wait until the serial port has sent everything. */
    tcdrain(1);
    tcdrain(2);
    sync();
    if (ioperm(0x8900, 1, 1) == 0) {
        for (const char *p = "Shutdown"; *p; ++p) outb((unsigned char)*p, 0x8900);
    }
    reboot(RB_POWER_OFF);
    for (;;) pause();
}

/* Reads /args: one argument per line, the program's path first. */
static int read_args(char *buf, size_t size, char *argv[]) {
    int argc = 0;
    argv[argc++] = "/prog";
    const int fd = open("/args", O_RDONLY);
    if (fd < 0) return argc;
    size_t used = 0;
    ssize_t got;
    while (used + 1 < size && (got = read(fd, buf + used, size - 1 - used)) > 0) used += (size_t)got;
    close(fd);
    buf[used] = '\0';
    char *line = buf;
    while (*line && argc < kMaxArgs - 1) {
        char *end = strchr(line, '\n');
        if (end) *end = '\0';
        argv[argc++] = line;
        if (!end) break;
        line = end + 1;
    }
    argv[argc] = NULL;
    return argc;
}

int main(void) {
    mkdir("/dev", 0755);
    mkdir("/proc", 0755);
    mkdir("/tmp", 01777);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("proc", "/proc", "proc", 0, NULL);
    const int console = open("/dev/ttyS0", O_RDWR | O_NOCTTY);
    if (console >= 0) {
        dup2(console, 0);
        dup2(console, 1);
        dup2(console, 2);
        if (console > 2) close(console);
    }
    static char buf[16384];
    char *argv[kMaxArgs];
    read_args(buf, sizeof buf, argv);
    char *envp[] = {"PATH=/", "HOME=/tmp", "TMPDIR=/tmp", NULL};

    printf("POLY1305-BOCHS-START\n");
    fflush(stdout);
    int status = 0, code;
    const pid_t child = fork();
    if (child == 0) {
        execve("/prog", argv, envp);
        fprintf(stderr, "init: cannot run /prog: %s\n", strerror(errno));
        _exit(127);
    }
    if (child < 0) {
        code = 126;
    } else {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    printf("\nPOLY1305-BOCHS-STATUS: %d\n", code);
    fflush(stdout);
    power_off();
    return 0;
}
