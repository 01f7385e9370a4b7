/* What every declaration of the interface shares. A C++ caller learns that no exported function
 * lets an exception through (each one returns its documented failure value instead); to a C
 * caller the mark means nothing. */
#ifndef VETREL_ABI_H
#define VETREL_ABI_H

#ifdef __cplusplus
#define VETREL_NOEXCEPT noexcept
#else
#define VETREL_NOEXCEPT
#endif

#endif
