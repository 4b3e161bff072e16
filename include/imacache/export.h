/* Linkage of the library's exported C interface. */
#ifndef IMACACHE_EXPORT_H
#define IMACACHE_EXPORT_H

#ifdef __cplusplus
#define IMACACHE_BEGIN_DECLS extern "C" {
#define IMACACHE_END_DECLS }
#else
#define IMACACHE_BEGIN_DECLS
#define IMACACHE_END_DECLS
#endif

#define IMACACHE_EXPORT __attribute__((visibility("default")))

#endif
