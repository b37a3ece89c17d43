// Fuzzes the soft AP's receive hook: every frame of the input goes to
// SoftApReceiveFrames (authentication, association, reassociation,
// disassociation and deauthentication on to the association manager, the
// class test against each sender's state, data through the BSS and privacy
// rules) on a real adapter over the platform stand-in: control port,
// arbiter and NDIS port 0 switched to a soft AP whose manager is started,
// built for each input and halted after it, so that the verifier's unload
// check sees whatever a frame left behind.
//
// Three client records are in the table from the start: kClients[0]
// authenticated with its 250 ms timer armed, kClients[1] associated with an
// AID and its port open, kClients[2] associated in the same bucket as
// kClients[0]. The frames the soft AP sends come back through the arbiter's
// completion entry after each frame, so that the send-complete hook runs
// too.
//
// The first byte sets the BSS up:
//   0    RSNA-PSK with CCMP (else open system, no cipher)
//   1    exclude unencrypted
//   2    an exemption list (88-8E always exempt)
//   3    WPS on
// Then each frame is a control byte, a 2-byte big-endian length and that
// many bytes (the last frame takes what is left). Control bits:
//   0    Address 2 becomes a sender chosen by bits 5-6 (kClients[0..2], or
//        an address the table does not hold), so that the fuzzer need not
//        guess it
//   1    Address 1 becomes the soft AP's address (with bit 2: broadcast)
//   3    Address 3 becomes the BSSID
//   4    the frame arrived protected (the receive engine removed a header)
// Each frame goes to the hook on its own, as the port hands them over.
// Every verdict is 0, NDIS_STATUS_NOT_ACCEPTED or, for a frame its sender's
// state does not admit, STATUS_INVALID_DEVICE_STATE.
#include <cstring>
#include <mutex>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/device.h"
#include "device/image_step.h"
#include "device/mac_slot.h"
#include "device/rx.h"
#include "driver/lock_ops.h"
#include "fuzz/fuzz_adapter.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_records.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/proxy_interface.h"
#include "sharing/proxy_send.h"
#include "softap/softap_assoc.h"
#include "softap/softap_hooks.h"
#include "softap/softap_settings.h"
#include "softap/softap_type.h"

namespace {

namespace plat = tavro::plat;
namespace ndis = tavro::ndis;
using Bytes = std::vector<UCHAR>;

const UCHAR kOwn[6] = {0x02, 0x50, 0x43, 0x11, 0x22, 0x44};
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Bytes 4 and 5 of the first and third give the same bucket (XOR 0x01).
const UCHAR kClients[4][6] = {{0x02, 0x11, 0x22, 0x33, 0x00, 0x01},
                              {0x02, 0x11, 0x22, 0x33, 0x00, 0x02},
                              {0x02, 0x11, 0x22, 0x33, 0x01, 0x00},
                              {0x02, 0x11, 0x22, 0x33, 0x00, 0x09}};

// The transmit engine is replaced: the chains handed to it are kept here and
// completed from a DPC, never inside the call, as the engine's completion
// DPC does.
struct Sent {
    PMAC_SLOT slot;
    PSEND_DESCRIPTOR chain;
};
std::mutex gSentLock;
std::vector<Sent> gSent;  // under gSentLock
KDPC gCompleteDpc;

// The adapter of one input, its NDIS port 0 switched to a soft AP.
void Up(FuzzAdapterRig &r)
{
    FuzzAdapterUp(r, u"\\Registry\\softap-receive-fuzz", kOwn);
    PPORT port = r.adapter.VirtualPorts[0];
    FUZZ_CHECK(PortPause(port, 0) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(PortChangeType(port, PORT_TYPE_SOFTAP) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(PortRestart(port, 0) == NDIS_STATUS_SUCCESS);
}

// Gives every chain handed to the engine back through the arbiter's
// completion entry, one call per chain. IRQL: DISPATCH_LEVEL.
VOID CompleteSent(PKDPC, PVOID, PVOID, PVOID)
{
    std::vector<Sent> sent;
    {
        std::lock_guard<std::mutex> guard(gSentLock);
        sent.swap(gSent);
    }
    for (const Sent &s : sent) {
        ULONG count = 0;
        for (PSEND_DESCRIPTOR d = s.chain; d != nullptr; d = d->ChainLink) {
            d->Status = NDIS_STATUS_SUCCESS;
            count++;
        }
        ArbiterSendComplete(s.slot->Proxy, s.chain, count, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    }
}

void Down(FuzzAdapterRig &r)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)r.adapter.VirtualPorts[0]->TypeContext;
    SoftApAssocStop(&softAp->Manager);
    SoftApSetState(softAp, SOFTAP_STATE_IDLE);
    FuzzAdapterDown(r);
}

void AddClient(PSOFTAP_ASSOC_MANAGER manager, const UCHAR *mac, LONG state)
{
    PSOFTAP_CLIENT client = nullptr;
    RW_LOCK_STATE lockState;

    FUZZ_CHECK(SoftApClientCreate(manager, mac, &client) == NDIS_STATUS_SUCCESS && client != nullptr);
    client->AssociationState = state;
    client->AuthAlgorithm = manager->Settings.AuthAlgorithm;
    client->UnicastCipher = manager->Settings.UnicastCipher;
    client->MulticastCipher = manager->Settings.MulticastCipher;
    LockOps.AcquireWrite(&manager->Lock, &lockState);
    SoftApClientTableInsert(&manager->Table, client);
    if (state == dot11_assoc_state_auth_assoc) {
        client->Aid = SoftApAssocAllocateAid(manager);
        client->PortState = SOFTAP_CLIENT_PORT_OPEN;
    } else {
        SoftApClientArmAuthTimer(client);
    }
    LockOps.Release(&manager->Lock, &lockState);
    if (state == dot11_assoc_state_auth_assoc) {
        SoftApInactivityTimerStart(manager);
    }
}

// The BSS as a started one looks to the hooks, with the input's security.
void Run(PPORT port, UCHAR setup)
{
    static const UCHAR rates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)port->TypeContext;
    PSOFTAP_ASSOC_MANAGER manager = &softAp->Manager;
    PSOFTAP_ASSOC_SETTINGS settings = &manager->Settings;

    settings->DesiredSsid.uSSIDLength = 8;
    std::memcpy(settings->DesiredSsid.ucSSID, "tavro-ap", 8);
    settings->OperationalRateSet.uRateSetLength = sizeof(rates);
    std::memcpy(settings->OperationalRateSet.ucRateSet, rates, sizeof(rates));
    if ((setup & 0x01) != 0) {
        DOT11_AUTH_ALGORITHM_LIST auth{};
        auth.uNumOfEntries = auth.uTotalNumOfEntries = 1;
        auth.AlgorithmIds[0] = DOT11_AUTH_ALGO_RSNA_PSK;
        FUZZ_CHECK(SoftApAssocSetAuthAlgorithm(manager, &auth) == NDIS_STATUS_SUCCESS);
        DOT11_CIPHER_ALGORITHM_LIST cipher{};
        cipher.uNumOfEntries = cipher.uTotalNumOfEntries = 1;
        cipher.AlgorithmIds[0] = DOT11_CIPHER_ALGO_CCMP;
        FUZZ_CHECK(SoftApAssocSetUnicastCipher(manager, &cipher) == NDIS_STATUS_SUCCESS);
        FUZZ_CHECK(SoftApAssocSetMulticastCipher(manager, &cipher) == NDIS_STATUS_SUCCESS);
    }
    FUZZ_CHECK(SoftApAssocSetExcludeUnencrypted(manager, (setup & 0x02) != 0) == NDIS_STATUS_SUCCESS);
    if ((setup & 0x04) != 0) {
        const ULONG size =
            FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries) + sizeof(DOT11_PRIVACY_EXEMPTION);
        std::vector<UCHAR> buffer(size, 0);
        auto *list = (PDOT11_PRIVACY_EXEMPTION_LIST)buffer.data();
        list->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        list->Header.Revision = DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1;
        list->Header.Size = sizeof(DOT11_PRIVACY_EXEMPTION_LIST);
        list->uNumOfEntries = list->uTotalNumOfEntries = 1;
        list->PrivacyExemptionEntries[0] = {0x8E88, DOT11_EXEMPT_ALWAYS, DOT11_EXEMPT_BOTH};
        FUZZ_CHECK(SoftApAssocSetExemptionList(manager, list) == NDIS_STATUS_SUCCESS);
    }
    if ((setup & 0x08) != 0) {
        FUZZ_CHECK(SoftApAssocSetWps(manager, TRUE) == NDIS_STATUS_SUCCESS);
    }
    FUZZ_CHECK(SoftApAssocStart(manager) == NDIS_STATUS_SUCCESS);
    SoftApSetState(softAp, SOFTAP_STATE_RUNNING);
    AddClient(manager, kClients[0], dot11_assoc_state_auth_unassoc);
    AddClient(manager, kClients[1], dot11_assoc_state_auth_assoc);
    AddClient(manager, kClients[2], dot11_assoc_state_auth_assoc);
}

// Hands one frame to the hook at DISPATCH_LEVEL, then lets what the soft AP
// sent meanwhile complete.
void Receive(PPORT port, Bytes &frame, bool arrivedProtected)
{
    // A block of exactly the frame's size, so that a read past it is seen.
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{};
    fragment.Owner = &indication;
    fragment.Data = frame.empty() ? nullptr : frame.data();
    fragment.Length = ULONG(frame.size());
    indication.Fragments[0] = &fragment;
    indication.FragmentCount = 1;
    indication.Protected = arrivedProtected ? 1 : 0;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    FUZZ_CHECK(SoftApReceiveFrames(port, &indication, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) == NDIS_STATUS_SUCCESS);
    KeLowerIrql(irql);
    FUZZ_CHECK(indication.Status == NDIS_STATUS_SUCCESS || indication.Status == NDIS_STATUS_NOT_ACCEPTED ||
               indication.Status == STATUS_INVALID_DEVICE_STATE);
    KeFlushQueuedDpcs();
}

}  // namespace

// The adapter here has a bare device: no start-up image is ever loaded.
NDIS_STATUS DeviceRunImageStep(PDEVICE_CONTEXT) { return STATUS_NOT_SUPPORTED; }

// The transmit engine's entry, replaced (linked with --wrap): the chain is
// kept for the completion DPC.
extern "C" VOID __wrap__Z6TxSendP9_MAC_SLOTP16_SEND_DESCRIPTORjh(PMAC_SLOT Slot, PSEND_DESCRIPTOR Chain, ULONG,
                                                                  BOOLEAN)
{
    {
        std::lock_guard<std::mutex> guard(gSentLock);
        gSent.push_back(Sent{Slot, Chain});
    }
    KeInsertQueueDpc(&gCompleteDpc, nullptr, nullptr);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat::PlatformStart(plat::ClockMode::VirtualOnly, 2);
    plat::VerifierSetMode(plat::VerifierMode::Abort);
    ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
    FUZZ_CHECK(LockOpsInitialize() == NDIS_STATUS_SUCCESS);
    KeInitializeDpc(&gCompleteDpc, CompleteSent, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FuzzAdapterRig rig;
    Up(rig);
    PPORT port = rig.adapter.VirtualPorts[0];
    Run(port, data[0]);
    const PSOFTAP_PORT softAp = (PSOFTAP_PORT)port->TypeContext;
    UCHAR own[6];
    UCHAR bssid[6];
    std::memcpy(own, ProxyGetMacAddress(port->Proxy), 6);
    std::memcpy(bssid, softAp->Manager.Settings.Bssid, 6);

    size_t at = 1;
    UCHAR control;
    Bytes frame;
    while (FuzzNextRecord(data, size, &at, &control, &frame)) {
        if ((control & 0x01) != 0 && frame.size() >= 16) {
            std::memcpy(frame.data() + 10, kClients[(control >> 5) & 0x03], 6);
        }
        if ((control & 0x02) != 0 && frame.size() >= 10) {
            std::memcpy(frame.data() + 4, (control & 0x04) != 0 ? kBroadcast : own, 6);
        }
        if ((control & 0x08) != 0 && frame.size() >= 22) {
            std::memcpy(frame.data() + 16, bssid, 6);
        }
        Receive(port, frame, (control & 0x10) != 0);
    }

    Down(rig);
    return 0;
}
