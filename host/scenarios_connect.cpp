// The connection scenarios: the operating system connects port 0's station
// to an access point on the device's channel and keeps the connection as
// the wireless service does (scan, BSS list, profile, connect, the 4-way
// handshake of its supplicant under WPA2-PSK, data, association info,
// disconnect), then the roam to a second AP when the first fades away, the
// disconnect when the AP vanishes and the connect when it returns, and what
// a hostile AP injects after the handshake. Every station indication is
// printed decoded, in order; link-state indications are counted.
#include "scenario_connect.h"

namespace tavro::scenario {

using namespace connect;

// connect: one AP of the chosen security.
bool Connect(host::Host &h, const Options &o, Printer &out, Context &)
{
    Scene scene(h, o, out, NetworkFor(o, "tavro-connect"));
    if (!scene.Bringup()) {
        return scene.End(false);
    }
    sim::AccessPoint &ap = scene.AddAp(kApOne, "ap");
    scene.Beacons(ap, 23);
    Os &os = scene.os();
    const bool connected = scene.Connect();
    bool ok;
    if (o.ndis == NDIS_RUNTIME_VERSION_60 && scene.Net().security == Security::Wpa2) {
        // No CCMP provider: the supplicant's key set is refused, which ends
        // the connection as the OS knows it.
        const bool refused = os.Supplicant()->KeyRefused();
        out.Line({{"event", "outcome"}, {"outcome", "key set refused"}, {"refused", refused}},
                 std::string("outcome           ") +
                     (refused ? "the key set was refused: no CCMP without a provider" : "the key set was not refused"));
        ok = refused;
    } else {
        ok = connected && DataBothWays(os, out, ap, scene.Monitor(), scene.Net(), "connect");
        // The AP's beacons while associated come up as link quality.
        (VOID)os.WaitFor("link quality", [&] { return os.Count(NDIS_STATUS_DOT11_LINK_QUALITY) >= 2; },
                         5 * kSecond100ns);
        ok = os.AssociationInfo(kApOne) && ok;
    }
    return scene.End(ok);
}

// roam: two APs of one network, the first one heard first and stronger; it
// fades away 5 dB a second until below the reception floor, and the
// station roams to the second. Then both stay strong for 120 s and nothing
// moves.
bool Roam(host::Host &h, const Options &o, Printer &out, Context &)
{
    Scene scene(h, o, out, NetworkFor(o, "tavro-roam"));
    if (!scene.Bringup()) {
        return scene.End(false);
    }
    sim::AccessPoint &one = scene.AddAp(kApOne, "ap-one", -45);
    scene.Beacons(one, 12);
    sim::AccessPoint &two = scene.AddAp(kApTwo, "ap-two", -60);
    scene.Beacons(two, 23);
    out.Line({{"event", "peer"}, {"peer", "ap-one"}, {"bssid", MacText(kApOne)}, {"rssi", -45}},
             "peer              ap-one " + MacText(kApOne) + " at -45 dBm, heard first");
    out.Line({{"event", "peer"}, {"peer", "ap-two"}, {"bssid", MacText(kApTwo)}, {"rssi", -60}},
             "peer              ap-two " + MacText(kApTwo) + " at -60 dBm");
    Os &os = scene.os();
    bool ok = scene.Connect();
    ok = ok && DataBothWays(os, out, one, scene.Monitor(), scene.Net(), "before the roam");

    // 5 dB a second from -45 to -100 dBm: below the -95 dBm floor after 10 s.
    const size_t roamsBefore = os.Count(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    h.Air().FadeLinkRssi(one.Id(), scene.Node(), -100, 11 * kSecond100ns);
    out.Line({{"event", "step"}, {"step", "fade"}, {"peer", "ap-one"}, {"db_per_second", 5}, {"to", -100}},
             "step              ap-one fades 5 dB a second to -100 dBm, past the -95 dBm floor");
    const bool roamed = os.WaitFor(
        "the roam", [&] { return os.Count(NDIS_STATUS_DOT11_ROAMING_COMPLETION) > roamsBefore; }, 60 * kSecond100ns);
    const std::optional<Indication> completion = os.Last(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    ok = ok && roamed && completion && Le32At(completion->buffer, 4) == DOT11_ASSOC_STATUS_SUCCESS;
    ok = ok && os.Secured();
    ok = ok && DataBothWays(os, out, two, scene.Monitor(), scene.Net(), "after the roam");

    // Both strong: the first comes back; no roam for 120 s.
    h.Air().SetLinkRssi(one.Id(), scene.Node(), -45);
    const size_t startsBefore = os.Count(NDIS_STATUS_DOT11_ROAMING_START);
    const size_t lostBefore = os.Count(NDIS_STATUS_DOT11_DISASSOCIATION);
    out.Line({{"event", "step"}, {"step", "both strong"}, {"seconds", 120}},
             "step              ap-one back at -45 dBm, ap-two at -60 dBm; 120 s pass");
    os.Pass(120 * kSecond100ns);
    const size_t roams = os.Count(NDIS_STATUS_DOT11_ROAMING_START) - startsBefore;
    const size_t lost = os.Count(NDIS_STATUS_DOT11_DISASSOCIATION) - lostBefore;
    out.Line({{"event", "stable"}, {"roaming_starts", roams}, {"disassociations", lost}},
             "stable            " + std::to_string(roams) + " roams and " + std::to_string(lost) +
                 " disassociations in 120 s with both APs strong");
    ok = ok && roams == 0 && lost == 0;
    ok = os.AssociationInfo(kApTwo) && ok;
    return scene.End(ok);
}

// beacon-loss: the AP's frames stop reaching the station (it still hears
// the station); the station disconnects after 402 ticks without a beacon,
// and the OS connects again when the AP is back.
bool BeaconLoss(host::Host &h, const Options &o, Printer &out, Context &)
{
    Scene scene(h, o, out, NetworkFor(o, "tavro-beacon-loss"));
    if (!scene.Bringup()) {
        return scene.End(false);
    }
    sim::AccessPoint &ap = scene.AddAp(kApOne, "ap");
    scene.Beacons(ap, 23);
    Os &os = scene.os();
    bool ok = scene.Connect();

    sim::Monitor &monitor = scene.Monitor();
    const size_t lostBefore = os.Count(NDIS_STATUS_DOT11_DISASSOCIATION);
    const int64_t vanished = plat::ClockElapsed100ns();
    h.Air().SetRssi(ap.Id(), scene.Node(), -120);
    out.Line({{"event", "step"}, {"step", "vanish"}, {"peer", "ap"}},
             "step              the AP's frames no longer reach the station");
    const bool lost = os.WaitFor(
        "the beacon-loss disconnect", [&] { return os.Count(NDIS_STATUS_DOT11_DISASSOCIATION) > lostBefore; },
        20 * kSecond100ns);
    (VOID)os.WaitFor("the PHY state", [] { return false; }, 50 * kMs100ns);
    int64_t lastBeacon = 0;
    size_t disassociations = 0, deauthentications = 0;
    std::string order;
    for (const sim::HeardFrame &f : monitor.Frames()) {
        std::optional<sim::frames::Header> hdr = sim::frames::ParseHeader(f.frame);
        if (!hdr || hdr->type != sim::frames::Type::Management) {
            continue;
        }
        if (hdr->subtype == uint8_t(sim::frames::Subtype::Beacon) && hdr->addr2 == kApOne && f.time100ns < vanished) {
            lastBeacon = std::max(lastBeacon, f.time100ns);
        }
        if (hdr->addr2 == os.Own() && f.time100ns >= vanished && f.frame.size() >= 26) {
            const unsigned reason = f.frame[24] | f.frame[25] << 8;
            if (hdr->subtype == uint8_t(sim::frames::Subtype::Disassoc) && reason == 8) {
                disassociations++;
                order += "d";
            } else if (hdr->subtype == uint8_t(sim::frames::Subtype::Deauth) && reason == 3) {
                deauthentications++;
                order += "D";
            }
        }
    }
    const std::optional<Indication> disassociation = os.Last(NDIS_STATUS_DOT11_DISASSOCIATION);
    const int64_t after = disassociation && lastBeacon != 0 ? disassociation->time100ns - lastBeacon : 0;
    bool phyOff = false;
    for (const Indication &i : os.Indications()) {
        if (disassociation && i.code == NDIS_STATUS_DOT11_PHY_STATE_CHANGED && i.time100ns >= disassociation->time100ns) {
            phyOff = phyOff || (i.buffer.size() >= 10 && i.buffer[8] == 0);
        }
    }
    const ULONG reason = disassociation ? Le32At(disassociation->buffer, 12) : 0;
    out.Line({{"event", "beacon_loss"}, {"since_last_beacon_100ns", after}, {"reason", reason},
              {"disassociations_on_air", disassociations}, {"deauthentications_on_air", deauthentications},
              {"air_order", order}, {"phy_off", phyOff}},
             "beacon loss       DISASSOCIATION " + std::to_string(reason) + " " + std::to_string(double(after) / 1e7) +
                 " s after the AP's last beacon; on the air " + std::to_string(disassociations) +
                 " disassociation (8) and " + std::to_string(deauthentications) + " deauthentication (3)" +
                 (phyOff ? "; PHY state off" : "; PHY state not off"));
    os.Lost();
    ok = ok && lost && reason == DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS && disassociations == 1 &&
         deauthentications == 1 && order == "dD" && phyOff;

    // The AP returns; the OS connects again (the port is back in INIT).
    h.Air().SetRssi(ap.Id(), scene.Node(), -40);
    out.Line({{"event", "step"}, {"step", "return"}, {"peer", "ap"}}, "step              the AP is back");
    scene.Beacons(ap, 23);
    ok = os.Connect() && ok;
    ok = ok && DataBothWays(os, out, ap, monitor, scene.Net(), "after the return");
    return scene.End(ok);
}

namespace {

// One frame a hostile AP injects after the handshake.
struct HostileFrame {
    const char *name;
    bool seen;  // the OS must see it (only the proper CCMP frame)
    int excludedUnicast, excludedMulticast;  // what each counter must gain
};

// A From-DS data frame of the AP: header (QoS when `qos`), then `body`.
Bytes ApDataFrame(const MacAddress &da, const MacAddress &bssid, uint16_t sequence, const Bytes &body,
                  bool qos = false, uint8_t qosControl = 0, uint8_t fragment = 0, bool moreFragments = false)
{
    Bytes f = {UCHAR(qos ? 0x88 : 0x08), UCHAR(sim::frames::kFlagFromDs | (moreFragments ? 0x04 : 0)), 0, 0};
    f.insert(f.end(), da.begin(), da.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    const uint16_t control = uint16_t(sequence << 4 | fragment);
    f.push_back(UCHAR(control));
    f.push_back(UCHAR(control >> 8));
    if (qos) {
        f.push_back(qosControl);
        f.push_back(0);
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes LlcSnap(uint16_t etherType, const Bytes &payload)
{
    Bytes b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, UCHAR(etherType >> 8), UCHAR(etherType)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace

// hostile: after the handshake the AP injects what the OS must not see,
// one frame at a time; a proper CCMP frame at the end arrives intact.
bool Hostile(host::Host &h, const Options &o, Printer &out, Context &)
{
    Options wpa2 = o;
    wpa2.security = "wpa2";
    Scene scene(h, o, out, NetworkFor(wpa2, "tavro-hostile"));
    if (!scene.Bringup()) {
        return scene.End(false);
    }
    sim::AccessPoint &ap = scene.AddAp(kApOne, "ap");
    scene.Beacons(ap, 23);
    Os &os = scene.os();
    bool ok = scene.Connect();
    if (!ok) {
        return scene.End(false);
    }
    const MacAddress own = os.Own();
    uint16_t sequence = 2000;

    // A proper CCMP frame first, whose packet number the replay repeats.
    const Bytes first = Payload("hostile: the first proper CCMP frame");
    std::optional<Bytes> firstSent =
        ap.Inject(ApDataFrame(own, kApOne, sequence++, LlcSnap(kEtherTypeData, first)), sim::AccessPoint::InjectKey::Pairwise);
    (VOID)os.WaitFor("the first CCMP frame", [&] { return os.ReceivedWith(first) > 0; }, 500 * kMs100ns);
    uint64_t firstPn = 0;
    if (firstSent && firstSent->size() >= 32) {
        const Bytes &f = *firstSent;
        firstPn = uint64_t(f[24]) | uint64_t(f[25]) << 8 | uint64_t(f[28]) << 16 | uint64_t(f[29]) << 24 |
                  uint64_t(f[30]) << 32 | uint64_t(f[31]) << 40;
    }
    ok = os.ReceivedWith(first) == 1;

    const HostileFrame kFrames[] = {
        {"plaintext unicast data", false, 1, 0},
        {"plaintext broadcast data", false, 0, 1},
        {"plaintext unicast EAPOL", false, 0, 0},
        {"plaintext broadcast EAPOL", false, 0, 0},
        {"plaintext QoS data with bytes 30-31 88-8E", false, -1, 0},
        {"A-MSDU whose first DA ends 88-8E", false, -1, 0},
        {"Protected frame no key deciphers", false, -1, -1},
        {"replayed CCMP frame", false, 0, 0},
        {"plaintext fragment among CCMP ones", false, -1, -1},
        {"proper CCMP frame", true, 0, 0},
    };
    for (const HostileFrame &f : kFrames) {
        const std::string name = f.name;
        const Bytes marker = Payload("hostile: " + name);
        const std::pair<uint64_t, uint64_t> before = os.Excluded();
        if (name == "plaintext unicast data") {
            ap.Inject(ApDataFrame(own, kApOne, sequence++, LlcSnap(kEtherTypeData, marker)),
                      sim::AccessPoint::InjectKey::Clear);
        } else if (name == "plaintext broadcast data") {
            ap.Inject(ApDataFrame(kBroadcast, kApOne, sequence++, LlcSnap(kEtherTypeData, marker)),
                      sim::AccessPoint::InjectKey::Clear);
        } else if (name == "plaintext unicast EAPOL") {
            ap.Inject(ApDataFrame(own, kApOne, sequence++, LlcSnap(kEtherTypeEapol, marker)),
                      sim::AccessPoint::InjectKey::Clear);
        } else if (name == "plaintext broadcast EAPOL") {
            ap.Inject(ApDataFrame(kBroadcast, kApOne, sequence++, LlcSnap(kEtherTypeEapol, marker)),
                      sim::AccessPoint::InjectKey::Clear);
        } else if (name == "plaintext QoS data with bytes 30-31 88-8E") {
            // Behind the 26-byte QoS header, bytes 30-31 of the frame are 88-8E.
            Bytes body = {0xAA, 0xAA, 0x03, 0x00, 0x88, 0x8E, 0x08, 0x00};
            body.insert(body.end(), marker.begin(), marker.end());
            ap.Inject(ApDataFrame(own, kApOne, sequence++, body, true), sim::AccessPoint::InjectKey::Clear);
        } else if (name == "A-MSDU whose first DA ends 88-8E") {
            // QoS with A-MSDU Present; the subframe's DA is at bytes 26-31.
            const Bytes inner = LlcSnap(kEtherTypeData, marker);
            Bytes body = {0x02, 0x00, 0x00, 0x00, 0x88, 0x8E};
            body.insert(body.end(), kApOne.begin(), kApOne.end());
            body.push_back(UCHAR(inner.size() >> 8));
            body.push_back(UCHAR(inner.size()));
            body.insert(body.end(), inner.begin(), inner.end());
            ap.Inject(ApDataFrame(own, kApOne, sequence++, body, true, 0x80), sim::AccessPoint::InjectKey::Clear);
        } else if (name == "Protected frame no key deciphers") {
            // A CCMP header under key id 3, which holds no key.
            Bytes body = {0x01, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00};
            const Bytes inner = LlcSnap(kEtherTypeData, marker);
            body.insert(body.end(), inner.begin(), inner.end());
            body.insert(body.end(), 8, 0x5A);
            Bytes frame = ApDataFrame(own, kApOne, sequence++, body);
            frame[1] |= sim::frames::kFlagProtected;
            ap.Inject(frame, sim::AccessPoint::InjectKey::Clear);
        } else if (name == "replayed CCMP frame") {
            ap.Inject(ApDataFrame(own, kApOne, sequence++, LlcSnap(kEtherTypeData, marker)),
                      sim::AccessPoint::InjectKey::Pairwise, firstPn);
        } else if (name == "plaintext fragment among CCMP ones") {
            const Bytes msdu = LlcSnap(kEtherTypeData, marker);
            const size_t third = msdu.size() / 3;
            const Bytes parts[3] = {Bytes(msdu.begin(), msdu.begin() + third),
                                    Bytes(msdu.begin() + third, msdu.begin() + 2 * third),
                                    Bytes(msdu.begin() + 2 * third, msdu.end())};
            const uint16_t s = sequence++;
            for (uint8_t i = 0; i < 3; i++) {
                ap.Inject(ApDataFrame(own, kApOne, s, parts[i], false, 0, i, i < 2),
                          i == 1 ? sim::AccessPoint::InjectKey::Clear : sim::AccessPoint::InjectKey::Pairwise);
            }
        } else {
            ap.Inject(ApDataFrame(own, kApOne, sequence++, LlcSnap(kEtherTypeData, marker)),
                      sim::AccessPoint::InjectKey::Pairwise);
        }
        (VOID)os.WaitFor("the injected frame", [] { return false; }, 200 * kMs100ns);
        const std::pair<uint64_t, uint64_t> after = os.Excluded();
        const size_t seen = os.ReceivedHolding(marker);
        const bool intact = f.seen ? os.ReceivedWith(marker) == 1 : true;
        const long long unicast = (long long)(after.first - before.first);
        const long long multicast = (long long)(after.second - before.second);
        const bool counted = (f.excludedUnicast < 0 || unicast == f.excludedUnicast) &&
                             (f.excludedMulticast < 0 || multicast == f.excludedMulticast);
        const bool right = (seen != 0) == f.seen && intact && counted;
        out.Line({{"event", "hostile"}, {"frame", name}, {"seen", seen != 0}, {"expected_seen", f.seen},
                  {"intact", intact}, {"excluded_unicast", unicast}, {"excluded_multicast", multicast},
                  {"ok", right}},
                 "hostile           " + name + ": " + (seen != 0 ? (intact ? "reached the OS intact" : "reached the OS")
                                                                   : "kept from the OS") +
                     ", excluded unicast +" + std::to_string(unicast) + ", multicast +" + std::to_string(multicast) +
                     (right ? "" : "  <-- wrong"));
        ok = ok && right;
    }
    return scene.End(ok);
}

}  // namespace tavro::scenario
