// Looks each name given on the command line up in this program's own
// dynamic symbol table; exits 1 naming the first one missing.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (dlsym(self, argv[i]) == nullptr) {
            std::fprintf(stderr, "not exported: %s\n", argv[i]);
            return 1;
        }
    }
    dlclose(self);
    return argc > 1 ? 0 : 1;
}
