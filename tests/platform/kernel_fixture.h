// Shared fixture of the kernel stand-in tests: a virtual-clock platform with
// two processors, the verifier recording findings.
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
    void SetUp() override
    {
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
        FaultClear();
        PlatformStart(ClockMode::Virtual, 2);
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
};

inline LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

}  // namespace tavro::plat::test
