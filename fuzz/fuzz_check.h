// Shared pieces of the element-routine fuzz targets: a check that stops the
// run with a crash report, and a pointer-range test against the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)

// True when [p, p + n) lies within [base, base + size).
inline bool FuzzWithin(const void *base, size_t size, const void *p, size_t n)
{
    auto b = reinterpret_cast<uintptr_t>(base);
    auto q = reinterpret_cast<uintptr_t>(p);
    return q >= b && n <= size && q - b <= size - n;
}
