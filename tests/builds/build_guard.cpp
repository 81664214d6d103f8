// Runs a program only where this processor and system give what a build
// assumes, as the generic build's question answers it (processor_features,
// dispatch.cpp); elsewhere exits 77 (skipped), naming what is missing.
// usage: build_guard FEATURE... -- PROGRAM ARG..., FEATURE a Feature of
// src/paths.h by its name (kFeatureAvx2, kFeatureAvx512, kFeatureAvx512Ifma).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "paths.h"

namespace {

struct Named {
    const char *name;
    std::uint32_t feature;
};
constexpr Named kFeatures[] = {
    {"kFeatureAvx2", poly1305::kFeatureAvx2},
    {"kFeatureAvx512", poly1305::kFeatureAvx512},
    {"kFeatureAvx512Ifma", poly1305::kFeatureAvx512Ifma},
};

}  // namespace

int main(int argc, char **argv) {
    static_assert(poly1305::kAssumedFeatures == 0, "the guard asks with the generic build's question");
    const std::uint32_t here = poly1305::processor_features();
    int at = 1;
    bool runs = true;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const Named *found = nullptr;
        for (const Named &named : kFeatures) {
            if (std::strcmp(named.name, argv[at]) == 0) found = &named;
        }
        if (found == nullptr) {
            std::fprintf(stderr, "build_guard: no feature %s\n", argv[at]);
            return 2;
        }
        if ((here & found->feature) == 0) {
            std::printf("SKIPPED: this processor or system lacks %s, which the build assumes\n", found->name);
            runs = false;
        }
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "usage: build_guard FEATURE... -- PROGRAM ARG...\n");
        return 2;
    }
    if (!runs) return 77;
    std::fflush(stdout);
    execv(argv[at + 1], argv + at + 1);
    std::perror(argv[at + 1]);
    return 2;
}
