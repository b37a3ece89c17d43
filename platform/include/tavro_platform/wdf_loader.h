// The framework loader's binding calls, as the loader stub linked into each
// driver module uses them. Not part of the driver's view of the platform:
// only platform/stub includes this header.
#pragma once

#include "../wdm.h"

extern "C" {

typedef struct _WDF_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
} WDF_VERSION;

// Unbind the framework from inside WdfDriverMiniportUnload.
#define WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD 0x1

typedef struct _WDF_BIND_INFO {
    ULONG Size;             // sizeof(WDF_BIND_INFO)
    PCSTR Component;        // "KmdfLibrary"
    WDF_VERSION Version;    // the framework version the driver was built for
    ULONG Flags;            // WDF_BIND_*
    PVOID Binding;          // the loader's record, set by WdfVersionBind
} WDF_BIND_INFO, *PWDF_BIND_INFO;

// Binds the driver object to the framework library of the requested
// component and version; framework calls are valid from here on.
// IRQL: PASSIVE_LEVEL.
NTSTATUS WdfVersionBind(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath,
                        _Inout_ PWDF_BIND_INFO BindInfo);
// Ends a binding (after a failed DriverEntry). IRQL: PASSIVE_LEVEL.
NTSTATUS WdfVersionUnbind(_In_ PUNICODE_STRING RegistryPath, _Inout_ PWDF_BIND_INFO BindInfo);

}  // extern "C"
