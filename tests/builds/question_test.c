/* What a library file asks the processor, and which kind of row it takes
 * before asking: loads the file, runs one context through init, a 1 KiB
 * update, a 64 KiB update and another, each phase single-stepped (the trap
 * flag, SIGTRAP after every instruction), and records every cpuid (its leaf,
 * and the subleaf of leaf 7) and XGETBV that executes, and the widest vector
 * encoding executed inside the library file: none (the scalar rows), VEX
 * (the AVX2 row; the scalar files are built without it) or EVEX (the IFMA
 * row, the only file built for AVX-512). cpuid cannot be replaced by a
 * counting stub, but a stepped instruction can be read before it runs, with
 * the registers it will use. The first two phases must ask nothing (below
 * the thresholds of dispatch.cpp), the long update the question given, and
 * the next nothing again; the 1 KiB update must run the encoding given: the
 * rows the build takes without a question.
 * usage: question_test LIBRARY QUESTION ENCODING, with QUESTION as printed,
 * e.g. "cpuid 1, xgetbv 0, cpuid 7.0" or "cpuid 7.0", or "" for none, and
 * ENCODING none, VEX or EVEX. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include "poly1305.h"

enum { kMaxSeen = 16 };
static struct {
    int xgetbv; /* else cpuid */
    unsigned eax, ecx;
} g_seen[kMaxSeen];
static volatile int g_count;
static volatile unsigned long g_steps;
static volatile int g_encoding; /* 0 none, 1 VEX, 2 EVEX */
static uintptr_t g_code_begin, g_code_end; /* the library's executable segment */
static const char *const kEncodings[] = {"none", "VEX", "EVEX"};

static void on_step(int sig, siginfo_t *info, void *context) {
    (void)sig;
    (void)info;
    const ucontext_t *uc = context;
    const unsigned char *ip = (const unsigned char *)uc->uc_mcontext.gregs[REG_RIP];
    const int cpuid = ip[0] == 0x0f && ip[1] == 0xa2, xgetbv = ip[0] == 0x0f && ip[1] == 0x01 && ip[2] == 0xd0;
    ++g_steps;
    if ((uintptr_t)ip >= g_code_begin && (uintptr_t)ip < g_code_end) {
        /* In 64-bit mode C4 and C5 begin a VEX instruction, 62 an EVEX one. */
        const int encoding = ip[0] == 0x62 ? 2 : ip[0] == 0xc4 || ip[0] == 0xc5 ? 1 : 0;
        if (encoding > g_encoding) g_encoding = encoding;
    }
    if ((cpuid || xgetbv) && g_count < kMaxSeen) {
        g_seen[g_count].xgetbv = xgetbv;
        g_seen[g_count].eax = (unsigned)uc->uc_mcontext.gregs[REG_RAX];
        g_seen[g_count].ecx = (unsigned)uc->uc_mcontext.gregs[REG_RCX];
        ++g_count;
    }
}

/* The trap flag (EFLAGS bit 8), set and cleared below the red zone. */
static void trace(int on) {
    if (on) {
        __asm__ volatile("lea -128(%%rsp), %%rsp\n\tpushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tlea 128(%%rsp), %%rsp"
                         ::: "memory", "cc");
    } else {
        __asm__ volatile("lea -128(%%rsp), %%rsp\n\tpushfq\n\tandq $-257, (%%rsp)\n\tpopfq\n\tlea 128(%%rsp), %%rsp"
                         ::: "memory", "cc");
    }
}

static void describe(char *out, size_t size) {
    out[0] = '\0';
    for (int i = 0; i < g_count; ++i) {
        size_t used = strlen(out);
        if (g_seen[i].xgetbv) {
            snprintf(out + used, size - used, "%sxgetbv %u", i ? ", " : "", g_seen[i].ecx);
        } else if (g_seen[i].eax == 7) {
            snprintf(out + used, size - used, "%scpuid 7.%u", i ? ", " : "", g_seen[i].ecx);
        } else {
            snprintf(out + used, size - used, "%scpuid %u", i ? ", " : "", g_seen[i].eax);
        }
    }
}

/* Finds the executable segment of the object loaded at *(uintptr_t *)data. */
static int find_code(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    if (info->dlpi_addr != *(const uintptr_t *)data) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X) != 0) {
            g_code_begin = info->dlpi_addr + ph->p_vaddr;
            g_code_end = g_code_begin + ph->p_memsz;
        }
    }
    return 1;
}

static void *symbol(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (p == NULL) {
        fprintf(stderr, "no %s: %s\n", name, dlerror());
        exit(2);
    }
    return p;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: question_test LIBRARY QUESTION ENCODING\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    int32_t (*init)(Poly1305Context **, const uint8_t *, size_t, const uint8_t *, size_t) =
        (int32_t(*)(Poly1305Context **, const uint8_t *, size_t, const uint8_t *, size_t))symbol(lib, "poly1305_init");
    int32_t (*update)(Poly1305Context *, const uint8_t *, size_t) =
        (int32_t(*)(Poly1305Context *, const uint8_t *, size_t))symbol(lib, "poly1305_update");
    int32_t (*destroy)(Poly1305Context *) = (int32_t(*)(Poly1305Context *))symbol(lib, "poly1305_destroy");
    Dl_info where;
    if (dladdr((void *)update, &where) == 0) return 2;
    uintptr_t base = (uintptr_t)where.dli_fbase;
    dl_iterate_phdr(find_code, &base);
    if (g_code_begin == 0) {
        fprintf(stderr, "no executable segment found for %s\n", argv[1]);
        return 2;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_step;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGTRAP, &action, NULL) != 0) return 2;

    static uint8_t msg[64 * 1024];
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    Poly1305Context *ctx = NULL;
    static const char *const phases[] = {"init", "1 KiB update", "64 KiB update", "another 64 KiB update"};
    const size_t lengths[] = {0, 1024, sizeof msg, sizeof msg};
    int status = 0;
    for (int phase = 0; phase < 4; ++phase) {
        g_count = 0;
        g_steps = 0;
        g_encoding = 0;
        trace(1);
        const int32_t result = phase == 0 ? init(&ctx, key, 16, key + 16, 16) : update(ctx, msg, lengths[phase]);
        trace(0);
        char seen[512];
        describe(seen, sizeof seen);
        const char *want = phase == 2 ? argv[2] : "";
        printf("%s: %lu instructions, asked [%s], vector encoding %s\n", phases[phase], g_steps, seen,
               kEncodings[g_encoding]);
        if (result != STATUS_OK) {
            printf("FAILED: %s returned %d\n", phases[phase], (int)result);
            return 1;
        }
        if (g_steps < 100) {
            printf("FAILED: %s was not stepped through\n", phases[phase]);
            status = 1;
        }
        if (strcmp(seen, want) != 0) {
            printf("FAILED: %s asked [%s], expected [%s]\n", phases[phase], seen, want);
            status = 1;
        }
        if (phase == 1 && strcmp(kEncodings[g_encoding], argv[3]) != 0) {
            printf("FAILED: %s ran %s instructions, expected %s\n", phases[phase], kEncodings[g_encoding], argv[3]);
            status = 1;
        }
    }
    destroy(ctx);
    if (status == 0) {
        printf("ok: %s asks [%s], once, for the long update only; before, its rows run vector encoding %s\n", argv[1], argv[2],
               argv[3]);
    }
    return status;
}
