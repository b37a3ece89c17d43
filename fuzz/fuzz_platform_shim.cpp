// The two platform calls the element routines make, for fuzz targets that
// link the routines without the platform stand-in: a fixed system time and
// an assertion that crashes the run.
#include <cstdio>
#include <cstdlib>

#include <ndis.h>

extern "C" {

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = 0x01DC7E0000000000LL;
}

VOID TavroPlatformAssert(PCSTR Expression, PCSTR File, ULONG Line, PCSTR Function)
{
    std::fprintf(stderr, "%s:%lu: %s: assertion failed: %s\n", File, (unsigned long)Line, Function, Expression);
    std::abort();
}

}  // extern "C"
