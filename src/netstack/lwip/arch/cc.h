/* Compiler and platform definitions for lwIP (gcc/clang; glibc or MinGW-w64). */
#ifndef TW_LWIP_ARCH_CC_H
#define TW_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

/* sys/time.h already defines struct timeval, so lwIP must not define its own. */
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define BYTE_ORDER LITTLE_ENDIAN
/* Defined as macros so that lwIP uses the compiler's byte swap instead of its own functions;
   0x1234 becomes 0x3412. */
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#else
#define BYTE_ORDER BIG_ENDIAN
#endif

/* x arrives with its own parentheses, so "printf x" expands to a complete call. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    fflush(stderr); abort(); } while (0)

#ifdef __cplusplus
extern "C" {
#endif
uint32_t tw_lwip_rand(void);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() ((u32_t)tw_lwip_rand())

#endif /* TW_LWIP_ARCH_CC_H */
