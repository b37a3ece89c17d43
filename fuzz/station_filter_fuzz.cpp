// Fuzzes the station's receive filter: every frame of the input goes to
// StationReceiveFrames (management frames on to the station's receivers,
// beacons to the ad hoc peers and the AP's beacon handling, data frames
// through the BSS and privacy rules) on a real adapter over the platform
// stand-in: control port with its BSS list, arbiter and the station on NDIS
// port 0, built for each input and halted after it, so that the verifier's
// unload check sees whatever a frame left behind.
//
// The first byte puts the station in a state:
//   0-1  0: no current BSS; 1: authentication sent, 2: association
//        accepted, 3: associated, each with the AP kAp (heard in a beacon)
//        as the current BSS
//   2    ad hoc, the IBSS's BSSID kAp
//   3    exclude unencrypted
//   4    safe mode
//   5    an exemption list (88-8E always exempt; IPv4 exempt without a key)
//   6    link-quality indications on
// Then each frame is a control byte, a 2-byte big-endian length and that
// many bytes (the last frame takes what is left). Control bits:
//   0    Address 2 and 3 become kAp's, so that the fuzzer need not guess it
//   1    Address 1 becomes the station's own address (with bit 2: broadcast)
//   3    the frame arrived protected (the receive engine removed a header)
//   4    the frame joins the chain of the frames before it, handed over
//        together with the next frame that does not
// Every verdict is 0 or NDIS_STATUS_NOT_ACCEPTED.
#include <cstring>
#include <memory>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/device.h"
#include "device/image_step.h"
#include "driver/adapter.h"
#include "driver/lock_ops.h"
#include "driver/oid.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "fuzz/fuzz_adapter.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_records.h"
#include "port/bss_list.h"
#include "port/control_port.h"
#include "port/port.h"
#include "sharing/arbiter.h"
#include "station/station_hooks.h"
#include "station/station_type.h"
#include "tests/common/test_miniport.h"

namespace {

namespace plat = tavro::plat;
namespace ndis = tavro::ndis;
using Bytes = std::vector<UCHAR>;

const UCHAR kOwn[6] = {0x02, 0x50, 0x43, 0x11, 0x22, 0x33};
const UCHAR kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Hands a chain of frames to the filter at DISPATCH_LEVEL.
void Filter(PPORT port, std::vector<Bytes> &frames, const std::vector<bool> &arrivedProtected)
{
    if (frames.empty()) {
        return;
    }
    std::vector<RX_INDICATION> indications(frames.size());
    std::vector<RX_FRAGMENT> fragments(frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        // A block of exactly the frame's size, so that a read past it is seen.
        fragments[i].Owner = &indications[i];
        fragments[i].Data = frames[i].empty() ? nullptr : frames[i].data();
        fragments[i].Length = ULONG(frames[i].size());
        indications[i].Fragments[0] = &fragments[i];
        indications[i].FragmentCount = 1;
        indications[i].Protected = arrivedProtected[i] ? 1 : 0;
        indications[i].Next = i + 1 < frames.size() ? &indications[i + 1] : nullptr;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    FUZZ_CHECK(StationReceiveFrames(port, indications.data(), NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) ==
               NDIS_STATUS_SUCCESS);
    KeLowerIrql(irql);
    for (const RX_INDICATION &i : indications) {
        FUZZ_CHECK(i.Status == NDIS_STATUS_SUCCESS || i.Status == NDIS_STATUS_NOT_ACCEPTED);
    }
}

// kAp's beacon into the control port's BSS list; its record, referenced.
PBSS_RECORD HearAp(FuzzAdapterRig &r, PPORT station)
{
    Bytes beacon(36, 0);
    beacon[0] = 0x80;
    std::memcpy(beacon.data() + 4, kBroadcast, 6);
    std::memcpy(beacon.data() + 10, kAp, 6);
    std::memcpy(beacon.data() + 16, kAp, 6);
    beacon[32] = 100;  // beacon interval
    beacon[34] = 0x01; // ESS
    beacon.insert(beacon.end(), {0x00, 0x05, 't', 'a', 'v', 'r', 'o', 0x01, 0x01, 0x82, 0x03, 0x01, 0x01});
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{};
    fragment.Owner = &indication;
    fragment.Data = beacon.data();
    fragment.Length = ULONG(beacon.size());
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    (VOID)BssListFrameCheck((PCONTROL_PORT_EXT)r.adapter.ControlPort->TypeContext, &fragment, USHORT(beacon.size()));
    KeLowerIrql(irql);

    PBSS_RECORD found = nullptr;
    RW_LOCK_STATE state;
    PLIST_ENTRY head = BssListLockRead(r.adapter.ControlPort, station, &state);
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        PBSS_RECORD record = CONTAINING_RECORD(e, BSS_RECORD, Link);
        if (std::memcmp(record->Address, kAp, 6) == 0) {
            InterlockedIncrement(&record->RefCount);
            found = record;
            break;
        }
    }
    BssListUnlockRead(r.adapter.ControlPort, head, &state);
    return found;
}

void Configure(FuzzAdapterRig &r, PPORT port, UCHAR state)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)port->TypeContext;
    PSTATION_SETTINGS settings = &station->Settings;
    static const ULONG kAssocStates[] = {STATION_ASSOC_NONE, STATION_ASSOC_AUTH_SENT, STATION_ASSOC_ASSOC_ACCEPTED,
                                         STATION_ASSOC_ASSOCIATED};

    if ((state & 0x03) != 0) {
        PBSS_RECORD bss = HearAp(r, port);
        if (bss != nullptr) {
            KIRQL irql;
            KeAcquireSpinLock(&station->Lock, &irql);
            station->CurrentBss = bss;
            station->AssocState = kAssocStates[state & 0x03];
            station->ConnState = (state & 0x03) == 3 ? STATION_CONN_CONNECTED : STATION_CONN_CONNECTING;
            KeReleaseSpinLock(&station->Lock, irql);
        }
    }
    if ((state & 0x04) != 0) {
        settings->DesiredBssType = dot11_BSS_type_independent;
        std::memcpy(r.device->MacSlots[1].Bssid, kAp, 6);
    }
    settings->ExcludeUnencrypted = (state & 0x08) != 0;
    settings->SafeMode = (state & 0x10) != 0;
    if ((state & 0x20) != 0 && settings->PrivacyExemptionList == NULL) {
        const ULONG size = FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries) +
                           2 * sizeof(DOT11_PRIVACY_EXEMPTION);
        auto *list = (PDOT11_PRIVACY_EXEMPTION_LIST)NdisAllocateMemoryWithTagPriority(
            port->NdisHandle, size, POOL_TAG_STATION, NormalPoolPriority);
        FUZZ_CHECK(list != nullptr);
        std::memset(list, 0, size);
        list->uNumOfEntries = list->uTotalNumOfEntries = 2;
        list->PrivacyExemptionEntries[0] = {0x8E88, DOT11_EXEMPT_ALWAYS, DOT11_EXEMPT_BOTH};
        list->PrivacyExemptionEntries[1] = {0x0008, DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE, DOT11_EXEMPT_UNICAST};
        settings->PrivacyExemptionList = list;
    }
    station->LinkQualityIndicationsOn = (state & 0x40) != 0;
}

// Gives back the current BSS the harness lent the station, whatever the
// station made of its connection meanwhile.
void Unconfigure(PPORT port)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)port->TypeContext;
    KIRQL irql;
    KeAcquireSpinLock(&station->Lock, &irql);
    PBSS_RECORD bss = station->CurrentBss;
    station->CurrentBss = NULL;
    station->AssocState = STATION_ASSOC_NONE;
    station->ConnState = STATION_CONN_IDLE;
    KeReleaseSpinLock(&station->Lock, irql);
    if (bss != NULL) {
        InterlockedDecrement(&bss->RefCount);
    }
    station->LinkQualityIndicationsOn = FALSE;
}

}  // namespace

// The adapter here has a bare device: no start-up image is ever loaded.
NDIS_STATUS DeviceRunImageStep(PDEVICE_CONTEXT) { return STATUS_NOT_SUPPORTED; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat::PlatformStart(plat::ClockMode::VirtualOnly, 2);
    plat::VerifierSetMode(plat::VerifierMode::Abort);
    ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
    FUZZ_CHECK(LockOpsInitialize() == NDIS_STATUS_SUCCESS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FuzzAdapterRig rig;
    FuzzAdapterUp(rig, u"\\Registry\\station-filter-fuzz", kOwn);
    PPORT port = rig.adapter.VirtualPorts[0];
    Configure(rig, port, data[0]);

    std::vector<Bytes> chain;
    std::vector<bool> arrivedProtected;
    size_t at = 1;
    UCHAR control;
    Bytes frame;
    while (FuzzNextRecord(data, size, &at, &control, &frame)) {
        if ((control & 0x01) != 0 && frame.size() >= 22) {
            std::memcpy(frame.data() + 10, kAp, 6);
            std::memcpy(frame.data() + 16, kAp, 6);
        }
        if ((control & 0x02) != 0 && frame.size() >= 10) {
            std::memcpy(frame.data() + 4, (control & 0x04) != 0 ? kBroadcast : kOwn, 6);
        }
        chain.push_back(std::move(frame));
        arrivedProtected.push_back((control & 0x08) != 0);
        if ((control & 0x10) == 0) {
            Filter(port, chain, arrivedProtected);
            chain.clear();
            arrivedProtected.clear();
        }
    }
    Filter(port, chain, arrivedProtected);

    Unconfigure(port);
    FuzzAdapterDown(rig);
    return 0;
}
