// Shared fixtures of the kernel stand-in tests: a platform with two
// processors, the verifier recording findings; on the virtual clock only, or
// on the clock the environment chooses for tests that hold on either.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <ndis/kernel.h>
#include <wdm.h>

#include "tavro_platform/control.h"

namespace tavro::plat::test {

class KernelTest : public ::testing::Test {
protected:
    explicit KernelTest(ClockMode clock = ClockMode::VirtualOnly) : clock_(clock) {}
    void SetUp() override
    {
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
        FaultClear();
        PlatformStart(clock_, 2);
    }
    void TearDown() override { PlatformStop(); }

    // The rules of the findings so far, then clears them.
    static std::vector<std::string> TakeRules()
    {
        std::vector<std::string> rules;
        for (const Finding &f : VerifierFindings()) {
            rules.push_back(f.rule);
        }
        VerifierClear();
        return rules;
    }
    static std::string AllMessages()
    {
        std::string all;
        for (const Finding &f : VerifierFindings()) {
            all += f.rule + ": " + f.message + "\n";
        }
        return all;
    }

private:
    ClockMode clock_;
};

// For tests that check no duration: the virtual clock unless TAVRO_CLOCK=real.
class AnyClockKernelTest : public KernelTest {
protected:
    AnyClockKernelTest() : KernelTest(ClockMode::Virtual) {}
};

inline LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

}  // namespace tavro::plat::test
