// The framework loader stub linked into each driver module: the module's
// entry point. It binds the driver to the KMDF 1.11 library, calls the
// driver's DriverEntry, and unbinds again when DriverEntry fails; after a
// successful entry the framework unbinds inside WdfDriverMiniportUnload.
#include <wdm.h>

#include <tavro_platform/wdf_loader.h>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

WDF_BIND_INFO gBindInfo = {
    sizeof(WDF_BIND_INFO),
    "KmdfLibrary",
    {1, 11, 0},
    WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject,
                                                                        PUNICODE_STRING RegistryPath)
{
    NTSTATUS status = WdfVersionBind(DriverObject, RegistryPath, &gBindInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = DriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        WdfVersionUnbind(RegistryPath, &gBindInfo);
    }
    return status;
}
