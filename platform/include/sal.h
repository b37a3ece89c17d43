// Source annotations. The stand-in defines them empty so that the same
// sources carry the annotations the real kit's code analysis checks.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _Outptr_
#define _Outptr_result_maybenull_
#define _Outptr_opt_
// The preprocessor drops the argument, so n may name a parameter declared later in the same list,
// and a wrong size still compiles.
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Inout_updates_bytes_(n)
#define _Field_size_(n)
#define _Field_size_bytes_(n)
#define _Must_inspect_result_
#define _Success_(x)
#define _Use_decl_annotations_
// Needs two arguments, split at the comma outside parentheses: in _When_(n != 0, _Out_writes_(n))
// the nested annotation is b and vanishes with it.
#define _When_(a, b)
#define _Function_class_(x)
#define _Requires_lock_held_(x)
#define _Requires_lock_not_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(k, x)
#define _IRQL_restores_global_(k, x)
#define _IRQL_requires_same_
#define _Kernel_float_saved_
// x is never evaluated here, so code must not rely on a side effect in it; a semicolon after the
// use stays as an empty statement.
#define _Analysis_assume_(x)
#define IN
#define OUT
#define OPTIONAL
