/* Shared declarations of the platform stand-in headers. */
#ifndef TOLVA_PLATFORM_EXPORT_H
#define TOLVA_PLATFORM_EXPORT_H

#ifdef __cplusplus
#define TOLVA_BEGIN_DECLS extern "C" {
#define TOLVA_END_DECLS }
#else
#define TOLVA_BEGIN_DECLS
#define TOLVA_END_DECLS
#endif

#define TOLVA_EXPORT __attribute__((visibility("default")))

#endif
