// Clang thread-safety annotations; they document lock discipline and compile
// to nothing under other compilers.
#pragma once

#if defined(__clang__)
#define ZT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZT_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) ZT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZT_THREAD_ANNOTATION(pt_guarded_by(x))
#define EXCLUSIVE_LOCKS_REQUIRED(...) ZT_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) ZT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ZT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
