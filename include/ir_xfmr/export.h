/* export.h - the export macro of libir_xfmr and the linkage brackets.
 *
 * The library is built with hidden visibility: only declarations marked
 * IR_XFMR_API are exported. Exports have C linkage, except the two dense
 * step-table operations (see step_2d.h), whose names are decorated.
 */
#ifndef IR_XFMR_EXPORT_H
#define IR_XFMR_EXPORT_H

#if defined(_WIN32)
#if defined(IR_XFMR_BUILDING)
#define IR_XFMR_API __declspec(dllexport)
#else
#define IR_XFMR_API __declspec(dllimport)
#endif
#else
#define IR_XFMR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define IR_XFMR_EXTERN_C_BEGIN extern "C" {
#define IR_XFMR_EXTERN_C_END }
#else
#define IR_XFMR_EXTERN_C_BEGIN
#define IR_XFMR_EXTERN_C_END
#endif

#endif
