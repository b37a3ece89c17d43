// The scenarios of tavro-host by name.
#include "scenario.h"

namespace tavro::scenario {

// Ties each scenario's name to its usage text and to the function that runs it. FindScenario walks
// the same table that Scenarios() returns, so one new row is enough to have a scenario both listed
// and found by name. The table is a function-local static, built on the first call and kept until
// the program ends, so references and pointers to its rows stay valid for the whole run.
const std::vector<Scenario> &Scenarios()
{
    // One row per scenario, in the order the usage lists them.
    static const std::vector<Scenario> scenarios = {
        {"bringup", "load, initialise, restart, the OS's start-up OIDs on port 0, pause, halt, unload", Bringup},
        {"removal", "one adapter surprise-removed amid its start-up image, a second after restart", Removal},
        {"ports", "a second port created, queried and deleted, then pause, D3, D0 and restart", Ports},
        {"send", "data frames on port 0 in six MDL shapes, each heard by a monitor on the device's channel", Send},
        {"receive", "the station connects to an AP that sends directed, group and fragmented data and beacons; each NBL indicated is shown", Receive},
        {"station", "the extensible-station bring-up on port 0: attributes, reset, capabilities, a WPA2-PSK profile, the BSS list, statistics", Station},
        {"scan", "APs on channels 1, 6 and 11 (11 hidden), an IBSS and a fading AP: scan, sweep, confirmation, BSS list", Scan},
        {"connect", "scan, profile (--security open|shared|wpa2), connect, handshake, data both ways, association info, disconnect", Connect},
        {"roam", "two APs of one network; the first fades away and the station roams to the second; then 120 s without a roam", Roam},
        {"beacon-loss", "the AP vanishes: the station disconnects after 402 ticks without a beacon, and connects when it returns", BeaconLoss},
        {"hostile", "after the handshake the AP injects frames the OS must not see; one proper CCMP frame arrives intact", Hostile},
        {"adhoc", "two IBSS members: ad hoc connect, data, a silent member probed and lost, deauthentication, disconnect", Adhoc},
        {"softap", "station on port 0 beside a WPA2 soft AP: clients admitted and refused by the OS, 4-way handshakes, CCMP data, scan, reconnect, disassociation, reset", SoftAp},
    };
    return scenarios;
}

// Compares the text exactly, case included: "roam" finds its row, "Roam" and "" find none. The
// caller gets a pointer into the table, which it must not free.
const Scenario *FindScenario(const std::string &name)
{
    // By reference, because the address of s is returned; a copy would be gone after the loop.
    for (const Scenario &s : Scenarios()) {
        if (name == s.name) {
            return &s;
        }
    }
    // An unknown name is an ordinary outcome, so callers must test for null.
    return nullptr;
}

}  // namespace tavro::scenario
