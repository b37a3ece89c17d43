// An adapter brought up and restarted through the test host, and OID
// requests built here with their buffer pre-filled with 0xCC, so that a
// test sees every byte the driver wrote and every byte it left alone.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include "driver/pool_tags.h"

namespace tavro::oidtest {

constexpr UCHAR kFill = 0xCC;

// What NDIS saw of one request: the outcome, the counts and the buffer.
struct Answer {
    NDIS_STATUS status = 0;
    // Independent of completed: an ordinary request normally pends and then completes, while a
    // direct one can complete without pending.
    bool pended = false;
    bool completed = false;
    UINT written = 0, read = 0, needed = 0;
    std::vector<UCHAR> buffer;
};

inline std::vector<UCHAR> Le32(ULONG v)
{
    return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)};
}

inline std::vector<UCHAR> Cat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// With the default byte this is what an untouched query buffer of n bytes looks like; tests pass 0
// to build plain input.
inline std::vector<UCHAR> Fill(size_t n, UCHAR b = kFill)
{
    return std::vector<UCHAR>(n, b);
}

class OidHostTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so it has to cope with a
    // null adapter_.
    void SetUp() override
    {
        // The platform is started by the first test in the process and stays up for the later
        // ones.
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        // Recording, clearing and the allowed tags come before the load, so that findings belong
        // to this test alone and cover the driver from its first allocation. TearDown reports
        // them.
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        host_ = std::make_unique<host::Host>();
        ASSERT_EQ(host_->Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
        adapter_ = &host_->AddAdapter();
        ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // A test that left early on a failed ASSERT may still have a fault armed; it must not
        // reach the halt below or the next test.
        plat::FaultClear();
        // Some tests halt the adapter themselves, and it must not be halted twice.
        if (adapter_ != nullptr && adapter_->State() != ndis::AdapterState::Halted) {
            adapter_->Halt();
        }
        // Findings are read after the unload, so that what the driver failed to release by then
        // can show up, and before the reset, which destroys the host holding some of them.
        host_->Unload();
        // Every pended request completed exactly once, nothing leaked.
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        for (const plat::Finding &f : host_->Findings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        // Destroying the host here puts it before outstanding_. Left to the destructor, members go
        // in reverse order of declaration and the outstanding requests would be freed first.
        host_.reset();
    }

    // One request of any type. Query: `length` bytes of 0xCC. Set: `data`.
    // Method: `data` followed by 0xCC up to `length` output bytes.
    Answer Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<UCHAR> &data, ULONG length,
                   NDIS_PORT_NUMBER port = 0, bool direct = false)
    {
        // On the heap, so that the request and its buffer keep their addresses if they have to
        // outlive this call.
        auto pending = std::make_unique<Pending>();
        NDIS_OID_REQUEST &r = pending->request;
        std::vector<UCHAR> &buffer = pending->buffer;
        buffer = data;
        // Takes the larger length, so input is never cut: 12 data bytes with length 4 give 12
        // bytes, while 4 data bytes with length 16 are followed by 12 bytes of 0xCC.
        buffer.resize(std::max<size_t>(data.size(), length), kFill);
        r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        r.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
        r.RequestType = type;
        r.PortNumber = port;
        r.RequestId = &r;
        // An empty vector's data() need not be null, so a request without a buffer gets an
        // explicit nullptr.
        PVOID p = buffer.empty() ? nullptr : buffer.data();
        switch (type) {
        case NdisRequestSetInformation:
            r.DATA.SET_INFORMATION.Oid = oid;
            r.DATA.SET_INFORMATION.InformationBuffer = p;
            // A set is sized by its data alone; length could only enlarge the buffer behind it.
            r.DATA.SET_INFORMATION.InformationBufferLength = static_cast<UINT>(data.size());
            break;
        case NdisRequestMethod:
            r.DATA.METHOD_INFORMATION.Oid = oid;
            r.DATA.METHOD_INFORMATION.InformationBuffer = p;
            r.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(data.size());
            r.DATA.METHOD_INFORMATION.OutputBufferLength = length;
            break;
        // Also takes statistics queries and request types the driver is expected to refuse, such
        // as NdisRequestOpen.
        default:
            r.DATA.QUERY_INFORMATION.Oid = oid;
            r.DATA.QUERY_INFORMATION.InformationBuffer = p;
            r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
            break;
        }
        const ndis::OidResult result = adapter_->Oid(r, direct);
        Answer a;
        a.status = result.status;
        a.pended = result.pended;
        a.completed = result.completed;
        a.written = result.bytesWritten;
        a.read = result.bytesRead;
        a.needed = result.bytesNeeded;
        // Copied, not moved: an uncompleted request still points at the original buffer, and later
        // writes there do not show in the answer.
        a.buffer = buffer;
        if (!result.completed) {
            // Moving the pointer leaves the Pending object where it is, so the addresses the
            // driver holds stay valid.
            outstanding_.push_back(std::move(pending));
        }
        return a;
    }

    Answer Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0)
    {
        return Request(NdisRequestQueryInformation, oid, {}, length, port);
    }

    Answer Set(NDIS_OID oid, const std::vector<UCHAR> &data, NDIS_PORT_NUMBER port = 0)
    {
        return Request(NdisRequestSetInformation, oid, data, 0, port);
    }

    // The operation-mode set as the OS sends it.
    Answer SetOperationMode(ULONG mode, NDIS_PORT_NUMBER port = 0)
    {
        return Set(OID_DOT11_CURRENT_OPERATION_MODE, Cat({Le32(0), Le32(mode)}), port);
    }

    std::vector<UCHAR> AdapterMac() const
    {
        const auto general = adapter_->General();
        // Without general attributes the result is empty, so a comparison with a 6-byte address
        // fails instead of crashing.
        return general ? general->currentMacAddress : std::vector<UCHAR>{};
    }

    std::unique_ptr<host::Host> host_;
    ndis::MiniportAdapter *adapter_ = nullptr;

private:
    // Keeps a request and the buffer it points into alive for the same time.
    struct Pending {
        NDIS_OID_REQUEST request{};
        std::vector<UCHAR> buffer;
    };
    std::vector<std::unique_ptr<Pending>> outstanding_;   // requests not completed in time stay alive
};

}  // namespace tavro::oidtest
