// BSS list of the control port.
#include "port/bss_list.h"

_Use_decl_annotations_
PLIST_ENTRY BssListLockRead(PPORT ControlPort, PPORT Port, PRW_LOCK_STATE LockState)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(LockState);

    // Placeholder: replaced when the BSS list is built; there is no list to lock yet.
    return NULL;
}

_Use_decl_annotations_
VOID BssListUnlockRead(PPORT ControlPort, PLIST_ENTRY ListHead, PRW_LOCK_STATE LockState)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(ListHead);
    UNREFERENCED_PARAMETER(LockState);

    // Placeholder: replaced when the BSS list is built; nothing was locked.
}

_Use_decl_annotations_
VOID BssListFlush(PPORT ControlPort)
{
    UNREFERENCED_PARAMETER(ControlPort);

    // Placeholder: replaced when the BSS list is built; the list is always empty.
}

_Use_decl_annotations_
NDIS_STATUS BssListInitialize(PCONTROL_PORT_EXT ControlPortExt)
{
    UNREFERENCED_PARAMETER(ControlPortExt);
    PAGED_CODE();

    // Placeholder: replaced when the BSS list is built; no lock is initialised yet.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID BssListLockFree(PCONTROL_PORT_EXT ControlPortExt)
{
    UNREFERENCED_PARAMETER(ControlPortExt);
    PAGED_CODE();

    // Placeholder: replaced when the BSS list is built; no lock was initialised.
}
