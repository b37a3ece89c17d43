// The test host library: loads a driver module, runs its loader-stub entry,
// creates adapters and drives them through the NDIS stand-in, builds NBLs
// for sends and issues OID requests.
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tavro::host {

namespace {

using FxDriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

// "/a/b" gives "/a", and a name without a slash gives ".". A file in the root gives an empty
// string, which still works because the caller appends a path that starts with a slash.
std::string Directory(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// An unknown build name gives an empty string. TAVRO_MODULE_DIR wins if it is set and not empty;
// otherwise the path is taken from the executable, so /x/bin/t with build "k" gives
// /x/bin/../modules/tavro_k_x64.so.
std::string ModulePathForBuild(const std::string &build)
{
    if (build != "k" && build != "km" && build != "kn") {
        return "";
    }
    std::string file = "tavro_" + build + "_x64.so";
    if (const char *dir = std::getenv("TAVRO_MODULE_DIR"); dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/" + file;
    }
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return file;
    }
    self[n] = '\0';
    return Directory(self) + "/../modules/" + file;
}

// One host-built NBL: one NET_BUFFER over one MDL over the frame's bytes.
struct Host::Frame {
    // The three structures and the bytes point at one another once BuildNbl has linked them, so a
    // Frame has to stay at one address and its bytes must not be resized.
    NET_BUFFER_LIST nbl{};
    NET_BUFFER nb{};
    MDL mdl{};
    std::vector<UCHAR> bytes;
};

// An OID request and its buffer, kept alive while the driver may still
// complete it.
struct Host::Pending {
    NDIS_OID_REQUEST request{};
    std::vector<UCHAR> buffer;
};

Host::Host()
{
    // The thread that starts the platform is known as "main"; any other
    // thread attaches itself (attaching a known thread changes nothing). It
    // stays attached: it may have been known before this Host.
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    } else {
        plat::ThreadAttachCurrent("host");
    }
    // The event log is shared by all hosts in the process. Starting one past its last entry hides
    // what came before: if the last sequence is 41, this host's events begin at 42.
    std::vector<EventRecord> events = ndis::Events();
    firstSequence_ = events.empty() ? 0 : events.back().sequence + 1;
    air_ = std::make_unique<sim::Air>();
}

// The module goes first, while the device models still exist. The nodes were built on the Air
// object, so they are destroyed before it.
Host::~Host()
{
    if (module_ != nullptr) {
        Unload();
    }
    nodes_.clear();
    air_.reset();
}

// One module at a time: a second call without Unload is refused. The NDIS version and the hidden
// routines are set before the module is opened, so they already hold when its entry runs.
NTSTATUS Host::Load(const std::string &modulePath, const DriverOptions &options)
{
    if (module_ != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    modulePath_ = modulePath;
    nodes_.clear();
    devices_.clear();
    ndis::SetVersion(options.ndisVersion);
    // Undoes the hiding done for an earlier load, which would otherwise add to this one's.
    ndis::ShowAllRoutines();
    for (const std::string &name : options.hiddenRoutines) {
        ndis::HideRoutine(name);
    }
    // RTLD_NOW makes a missing symbol fail here and not at its first call, and RTLD_LOCAL keeps
    // the module's symbols from resolving references in others.
    module_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        plat::VerifierReport("host.load", std::string("cannot load ") + modulePath + ": " + dlerror());
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto entry = reinterpret_cast<FxDriverEntryRoutine>(dlsym(module_, "FxDriverEntry"));
    if (entry == nullptr) {
        plat::VerifierReport("host.load", modulePath + " exports no FxDriverEntry");
        dlclose(module_);
        module_ = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    driverObject_ = std::make_unique<DRIVER_OBJECT>();
    driverObject_->Type = 4;  // IO_TYPE_DRIVER
    driverObject_->Size = sizeof(DRIVER_OBJECT);
    driverObject_->DriverStart = module_;
    registryPathText_.clear();
    // Each char becomes one UTF-16 unit, which is right for ASCII paths. The lengths below are in
    // bytes without a terminator, so 10 characters give 20. The text is a member because
    // registryPath_ points into it.
    for (char c : options.registryPath) {
        registryPathText_.push_back(static_cast<char16_t>(c));
    }
    registryPath_.Buffer = registryPathText_.data();
    registryPath_.Length = static_cast<USHORT>(registryPathText_.size() * sizeof(WCHAR));
    registryPath_.MaximumLength = registryPath_.Length;

    NTSTATUS status = entry(driverObject_.get(), &registryPath_);
    // Looked up even when the entry failed, because a registration that is still there after a
    // failure is itself reported.
    driver_ = ndis::DriverForObject(driverObject_.get());
    if (!NT_SUCCESS(status)) {
        if (driver_ != nullptr) {
            plat::VerifierReport("host.load", "DriverEntry failed but left its miniport registration in place");
        }
        if (ndis::WdfBound(driverObject_.get())) {
            plat::VerifierReport("host.load", "DriverEntry failed and the framework binding was not undone");
        }
        dlclose(module_);
        module_ = nullptr;
        driver_ = nullptr;
        plat::VerifierCheckUnload();
        return status;
    }
    // This is only reported: the module stays loaded with a null driver_, which Characteristics
    // and Unload both check for.
    if (driver_ == nullptr) {
        plat::VerifierReport("host.load", "DriverEntry succeeded without registering a miniport driver");
    }
    return status;
}

bool Host::Loaded() const
{
    return module_ != nullptr;
}

std::optional<ndis::RegistrationEvent> Host::Registration() const
{
    std::optional<ndis::RegistrationEvent> last;
    for (const auto &e : EventsOf<ndis::RegistrationEvent>()) {
        last = e;
    }
    return last;
}

const NDIS_MINIPORT_DRIVER_CHARACTERISTICS *Host::Characteristics() const
{
    return driver_ != nullptr ? &ndis::DriverCharacteristics(driver_) : nullptr;
}

PDRIVER_OBJECT Host::DriverObject()
{
    return driverObject_.get();
}

// The order matters: adapters are halted while the driver is still registered, then the driver
// unloads, and only then are the adapters destroyed. The module is closed last, since the steps
// before it may run its code. The device models stay, so Device still answers until the next Load.
void Host::Unload()
{
    if (module_ == nullptr) {
        return;
    }
    for (auto &adapter : adapters_) {
        adapter->Halt(NdisHaltDeviceDisabled);
    }
    if (driver_ != nullptr) {
        ndis::DriverUnload(driver_);
    }
    if (ndis::WdfBound(driverObject_.get())) {
        plat::VerifierReport("wdf.unbind", "the driver unloaded and the framework is still bound "
                                           "(no WdfDriverMiniportUnload?)");
    }
    adapters_.clear();
    ReleaseOutstanding();
    // While the module is still mapped, so that the reports name its routines.
    plat::VerifierCheckUnload();
    dlclose(module_);
    module_ = nullptr;
    driver_ = nullptr;
}

// Every NBL pointer that BuildNbl returned dangles after this, so it must not run while the driver
// still holds a frame or an OID request.
void Host::ReleaseOutstanding()
{
    frames_.clear();
    pendingOids_.clear();
}

// A device passed in is used as it is; a node on the air is made only for one built here. If no
// model can be built, the adapter is still added, without a USB link. The returned reference
// survives further calls, since adapters are held by pointer, and ends with Unload.
MiniportAdapter &Host::AddAdapter(AdapterOptions options, std::shared_ptr<sim::UsbDevice> device)
{
    if (device == nullptr) {
        if (std::optional<sim::DeviceConfig> config = DeviceConfigForBuild()) {
            try {
                device = std::make_shared<sim::UsbDevice>(std::move(*config));
                nodes_.push_back(std::make_unique<sim::DeviceNode>(*air_, *device, options.name));
            } catch (const std::exception &e) {
                plat::VerifierReport("host.device-image", "no device model for " + modulePath_ + ": " + e.what());
            }
        }
    }
    // Copied now because options is moved from on the next line, and the USB link needs the name
    // after that.
    std::string name = options.name;
    adapters_.push_back(std::make_unique<MiniportAdapter>(driver_, std::move(options)));
    if (device != nullptr) {
        adapters_.back()->AttachUsbDevice(MakeUsbLink(device, name, usbTrafficListener_));
    }
    // A null device is stored as well, which keeps Device(i) in step with Adapter(i).
    devices_.push_back(std::move(device));
    return *adapters_.back();
}

// The listener is read when AddAdapter builds a USB link, so set it before adding the adapter.
void Host::SetUsbTrafficListener(UsbTrafficListener listener)
{
    usbTrafficListener_ = std::move(listener);
}

sim::UsbDevice *Host::Device(size_t index) const
{
    return index < devices_.size() ? devices_[index].get() : nullptr;
}

// Empty only when the module has no device model. An unreadable image is reported and the config
// is returned without it; AddAdapter catches what the device's constructor may then throw.
std::optional<sim::DeviceConfig> Host::DeviceConfigForBuild() const
{
    std::optional<sim::DeviceModel> model = ModelForModule(modulePath_);
    if (!model) {
        return std::nullopt;
    }
    sim::DeviceConfig config;
    config.model = *model;
    std::string image = ImagePathForModule(modulePath_);
    try {
        config.image = sim::ReadImageFile(image);
    } catch (const std::exception &e) {
        plat::VerifierReport("host.device-image", "the " + std::string(sim::DeviceModelName(*model)) +
                                                      " device's start-up image " + image + ": " + e.what());
    }
    return config;
}

MiniportAdapter &Host::Adapter(size_t index)
{
    // A bad index throws std::out_of_range here, while Device returns null for one.
    return *adapters_.at(index);
}

size_t Host::AdapterCount() const
{
    return adapters_.size();
}

// The frame is copied, so the caller's vector may go at once. The copy lives in frames_ until
// ReleaseOutstanding, even after its send has completed.
PNET_BUFFER_LIST Host::BuildNbl(const std::vector<UCHAR> &frame)
{
    auto f = std::make_unique<Frame>();
    f->bytes = frame;
    f->mdl.Size = sizeof(MDL);
    f->mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
    f->mdl.MappedSystemVa = f->bytes.data();
    f->mdl.StartVa = f->bytes.data();
    f->mdl.ByteCount = static_cast<ULONG>(f->bytes.size());
    f->nb.MdlChain = &f->mdl;
    f->nb.CurrentMdl = &f->mdl;
    f->nb.DataLength = static_cast<ULONG>(f->bytes.size());
    f->nbl.FirstNetBuffer = &f->nb;
    f->nbl.Status = NDIS_STATUS_PENDING;
    PNET_BUFFER_LIST nbl = &f->nbl;
    frames_.push_back(std::move(f));
    return nbl;
}

// The statuses come back in the order of the frames. One that stays NDIS_STATUS_PENDING had no
// completion event after the wait.
std::vector<NDIS_STATUS> Host::SendFrames(MiniportAdapter &adapter, NDIS_PORT_NUMBER port,
                                          const std::vector<std::vector<UCHAR>> &frames, ULONG sendFlags,
                                          bool atDispatch)
{
    std::vector<PNET_BUFFER_LIST> nbls;
    for (const auto &frame : frames) {
        nbls.push_back(BuildNbl(frame));
    }
    // Writing the bound as i + 1 keeps an empty list from wrapping size() - 1 around to a huge
    // number.
    for (size_t i = 0; i + 1 < nbls.size(); i++) {
        NET_BUFFER_LIST_NEXT_NBL(nbls[i]) = nbls[i + 1];
    }
    if (nbls.empty()) {
        return {};
    }
    // Completions are matched by NBL address, and a freed frame's address can be used again.
    // Counting only events from this sequence on keeps an older send's status out of the result.
    uint64_t from = ndis::Events().empty() ? 0 : ndis::Events().back().sequence + 1;
    adapter.Send(nbls[0], port, sendFlags, atDispatch);
    adapter.WaitSendsComplete();
    std::vector<NDIS_STATUS> statuses(nbls.size(), NDIS_STATUS_PENDING);
    for (const EventRecord &r : ndis::Events()) {
        const auto *e = std::get_if<ndis::SendCompletionEvent>(&r.event);
        if (r.sequence < from || e == nullptr) {
            continue;
        }
        for (size_t i = 0; i < nbls.size(); i++) {
            if (e->nbl == nbls[i]) {
                statuses[i] = e->status;
            }
        }
    }
    return statuses;
}

// Reads only the first NET_BUFFER. With a length of 12 starting at offset 4 over MDLs of 10 and 20
// bytes, it takes 6 bytes from the first and 6 from the second. If an MDL has no mapping or the
// chain ends early, the result is shorter than the stated length.
std::vector<UCHAR> Host::NblData(PNET_BUFFER_LIST nbl)
{
    std::vector<UCHAR> out;
    PNET_BUFFER nb = nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
    if (nb == nullptr) {
        return out;
    }
    ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr && remaining != 0; mdl = mdl->Next) {
        const UCHAR *p = static_cast<const UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, 0));
        if (p == nullptr || offset > mdl->ByteCount) {
            break;
        }
        ULONG take = std::min(remaining, mdl->ByteCount - offset);
        out.insert(out.end(), p + offset, p + offset + take);
        remaining -= take;
        // The offset applies to the current MDL alone; each later one is read from its start.
        offset = 0;
    }
    return out;
}

std::vector<ULONG> Host::NblMdlLengths(PNET_BUFFER_LIST nbl)
{
    std::vector<ULONG> out;
    PNET_BUFFER nb = nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
    // Walks from the first MDL, not the current one, and gives whole byte counts, so the sum can
    // exceed the length of the data.
    for (PMDL mdl = nb != nullptr ? NET_BUFFER_FIRST_MDL(nb) : nullptr; mdl != nullptr; mdl = mdl->Next) {
        out.push_back(mdl->ByteCount);
    }
    return out;
}

// The common end of Query, Set and Method, which fill in the part that depends on the type
// beforehand. For a request that has not completed, data and buffer stay empty.
OidReply Host::Issue(MiniportAdapter &adapter, Pending &pending, bool direct, ULONG outLength)
{
    OidReply reply;
    pending.request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    pending.request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    pending.request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    pending.request.RequestId = &pending.request;
    reply.result = adapter.Oid(pending.request, direct);
    if (reply.result.completed) {
        // The driver's count is not used as an index unchecked: if it claims 300 bytes for a
        // 64-byte buffer, 64 are copied. The whole buffer is returned too, so a caller can see
        // whether bytes past the count were changed.
        ULONG written = std::min<ULONG>(reply.result.bytesWritten, std::min<ULONG>(outLength, pending.buffer.size()));
        reply.data.assign(pending.buffer.begin(), pending.buffer.begin() + written);
        reply.buffer = pending.buffer;
    }
    return reply;
}

OidReply Host::Query(MiniportAdapter &adapter, NDIS_OID oid, ULONG bufferLength, NDIS_PORT_NUMBER port, bool direct)
{
    auto pending = std::make_unique<Pending>();
    // Filled with a known byte, so what the driver left alone can be told from what it wrote.
    pending->buffer.assign(bufferLength, oidFill_);
    pending->request.RequestType = NdisRequestQueryInformation;
    pending->request.PortNumber = port;
    pending->request.DATA.QUERY_INFORMATION.Oid = oid;
    pending->request.DATA.QUERY_INFORMATION.InformationBuffer = bufferLength != 0 ? pending->buffer.data() : nullptr;
    pending->request.DATA.QUERY_INFORMATION.InformationBufferLength = bufferLength;
    OidReply reply = Issue(adapter, *pending, direct, bufferLength);
    // The driver may still write to the request and its buffer, so both are kept. Moving the
    // unique_ptr does not change their address.
    if (!reply.result.completed) {
        pendingOids_.push_back(std::move(pending));
    }
    return reply;
}

OidReply Host::Set(MiniportAdapter &adapter, NDIS_OID oid, const std::vector<UCHAR> &data, NDIS_PORT_NUMBER port,
                   bool direct)
{
    auto pending = std::make_unique<Pending>();
    // The driver gets a copy, which can outlive the caller's data if the request stays pending.
    // The output length of 0 passed to Issue leaves reply.data empty.
    pending->buffer = data;
    pending->request.RequestType = NdisRequestSetInformation;
    pending->request.PortNumber = port;
    pending->request.DATA.SET_INFORMATION.Oid = oid;
    pending->request.DATA.SET_INFORMATION.InformationBuffer = data.empty() ? nullptr : pending->buffer.data();
    pending->request.DATA.SET_INFORMATION.InformationBufferLength = static_cast<UINT>(data.size());
    OidReply reply = Issue(adapter, *pending, direct, 0);
    if (!reply.result.completed) {
        pendingOids_.push_back(std::move(pending));
    }
    return reply;
}

OidReply Host::Method(MiniportAdapter &adapter, NDIS_OID oid, ULONG methodId, const std::vector<UCHAR> &input,
                      ULONG outputLength, NDIS_PORT_NUMBER port, bool direct)
{
    auto pending = std::make_unique<Pending>();
    pending->buffer = input;
    // Input and output share one buffer, sized for the longer. With 8 bytes in and 32 out, the
    // input is followed by 24 fill bytes, and the driver's output overwrites from the start.
    pending->buffer.resize(std::max<size_t>(input.size(), outputLength), oidFill_);
    pending->request.RequestType = NdisRequestMethod;
    pending->request.PortNumber = port;
    pending->request.DATA.METHOD_INFORMATION.Oid = oid;
    pending->request.DATA.METHOD_INFORMATION.MethodId = methodId;
    pending->request.DATA.METHOD_INFORMATION.InformationBuffer = pending->buffer.empty() ? nullptr : pending->buffer.data();
    pending->request.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(input.size());
    pending->request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    OidReply reply = Issue(adapter, *pending, direct, outputLength);
    if (!reply.result.completed) {
        pendingOids_.push_back(std::move(pending));
    }
    return reply;
}

std::vector<EventRecord> Host::Events() const
{
    std::vector<EventRecord> out;
    for (EventRecord &r : ndis::Events()) {
        if (r.sequence >= firstSequence_) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

void Host::ClearEvents()
{
    std::vector<EventRecord> events = ndis::Events();
    // Only this host's starting point moves; the shared log keeps its entries. With an empty log
    // the old starting point stays.
    firstSequence_ = events.empty() ? firstSequence_ : events.back().sequence + 1;
}

std::vector<plat::Finding> Host::Findings() const
{
    std::vector<plat::Finding> out;
    for (const auto &f : EventsOf<ndis::FindingEvent>()) {
        out.push_back({f.rule, f.message});
    }
    return out;
}

}  // namespace tavro::host
